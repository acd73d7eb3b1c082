// SPDX-License-Identifier: MIT
#include "control/ModMirvo.h"

namespace mirvo {

// Each thread keeps its own copy of this connection state.
thread_local PopStateRecord PopState;
thread_local const Pop3Mail* RecordOwner = nullptr;
thread_local ReplyProgress Progress;
thread_local RetrievalRecord Retrieval;
thread_local AppRecord App;
thread_local IModalWindow* AboutWindow = nullptr;

namespace {
thread_local bool moduleStarted = false;
ModalWindowFactory aboutFactory = nullptr;
}  // namespace

// clear() keeps the buffer's capacity, while swapping with an empty string releases it. Only
// buffers above 64 KiB are released.
void EmptyRecvBuffer() {
  // Small buffers are kept for the next reply; a large message's memory is handed back.
  constexpr std::size_t Keep = 64 * 1024;
  if (PopState.RecvBuffer.capacity() > Keep) {
    std::string().swap(PopState.RecvBuffer);
  } else {
    PopState.RecvBuffer.clear();
  }
  // These are reset so that the next reply is read from its start.
  Progress = ReplyProgress{};
  Retrieval.consumed = 0;
}

void ModuleMain() {
  PopState.ReceivedCount = 0;
  App.HelpFile = HelpFileName;
}

// The flag is per thread, so ModuleMain runs once in each thread. The About factory is shared by
// all threads.
void EnsureModuleStarted() {
  if (!moduleStarted) {
    moduleStarted = true;
    ModuleMain();
  }
}

void SetAboutWindowFactory(ModalWindowFactory factory) { aboutFactory = factory; }
ModalWindowFactory AboutWindowFactory() { return aboutFactory; }

}  // namespace mirvo
