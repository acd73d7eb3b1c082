#include "control/ModMirvo.h"

namespace mirvo {

thread_local PopStateRecord PopState;
thread_local ReplyProgress Progress;
thread_local AppRecord App;
thread_local IModalWindow* AboutWindow = nullptr;

namespace {
thread_local bool moduleStarted = false;
ModalWindowFactory aboutFactory = nullptr;
}  // namespace

void EmptyRecvBuffer() {
  PopState.RecvBuffer.clear();
  Progress = ReplyProgress{};
}

void ModuleMain() {
  PopState.ReceivedCount = 0;
  App.HelpFile = HelpFileName;
}

void EnsureModuleStarted() {
  if (!moduleStarted) {
    moduleStarted = true;
    ModuleMain();
  }
}

void SetAboutWindowFactory(ModalWindowFactory factory) { aboutFactory = factory; }
ModalWindowFactory AboutWindowFactory() { return aboutFactory; }

}  // namespace mirvo
