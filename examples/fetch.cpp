// SPDX-License-Identifier: MIT
// MIRVO_PASSWORD=... mirvo-fetch SERVER PORT USER [MESSAGE]: hosts the Mirvo.Pop3Mail control
// to log in to a POP3 server, list the mailbox, retrieve one message and print every event.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>
#include <platform/Loader.h>
#include <platform/Variant.h>

using namespace platform;

// The control's site: prints each event by name, counts what Wait waits for, and ends it.
struct Site final : ISite {
  const TypeDesc* events = nullptr;
  int popMessages = 0, messages = -1, listed = 0, bodies = 0, errors = 0;
  QEventLoop* running = nullptr;
  std::function<bool()> until;
  void OnPropertyChanged(std::string_view) override {}
  void SetWidth(float) override {}
  void SetHeight(float) override {}
  void SetHelpFile(std::string_view) override {}
  void RaiseEvent(DispId id, std::span<Variant> args) override {
    const FuncDesc* f = events->FindFunc(id, InvokeKind::Method);
    const std::string name = f ? f->name : std::to_string(id);
    std::vector<std::string> text;  // the arguments as text
    std::cout << name << ':';
    for (const Variant& arg : args) {
      Variant s;
      text.push_back(Succeeded(ChangeType(arg, VarType::String, s)) ? s.AsString() : "?");
      std::cout << " [" << text.back() << ']';
    }
    std::cout << std::endl;
    errors += name == "Error";
    bodies += name == "MailMessageBody";
    popMessages += name == "PopMessage";
    if (name == "PopMessage" && text[0] == "STAT") messages = std::stoi(text[1]);
    listed += name == "PopMessage" && text[0] == "LIST";
    if (running && (errors || until())) running->quit();
  }
  // Runs the event loop until `done` holds, an Error is raised or 15 seconds pass.
  bool Wait(std::function<bool()> done) {
    QEventLoop loop;
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    until = std::move(done);
    running = &loop;
    if (!until()) loop.exec();
    running = nullptr;
    return until() && !errors;
  }
};

int main(int argc, char** argv) {
  const char* password = std::getenv("MIRVO_PASSWORD");  // any user can read a command line
  if (argc < 4 || argc > 5 || !password) {
    std::cerr << "usage: MIRVO_PASSWORD=... mirvo-fetch SERVER PORT USER [MESSAGE]\n";
    return 2;
  }
  QCoreApplication app(argc, argv);  // the control's socket and timer run on its event loop
  Site site;  // declared first, so it outlives the control
  IControl* raw = nullptr;
  Guid clsid;
  TypeLibDesc lib;  // the control's type library: member and event names
  HResult hr = CreateObject("Mirvo.Pop3Mail", raw, clsid);
  const Ref<IControl> control = Ref<IControl>::Adopt(raw);
  if (Succeeded(hr)) hr = LoadTypeLibOfClass(clsid, lib);
  const TypeDesc* coclass = Succeeded(hr) ? lib.FindType(clsid) : nullptr;
  if (!coclass || !(site.events = lib.FindType(coclass->defaultSource))) {
    std::cerr << "mirvo-fetch: cannot create Mirvo.Pop3Mail: " << DescribeResult(hr) << '\n';
    return 1;
  }
  control->SetSite(&site);
  control->InitNew();  // a new control, no saved settings
  // Members are called by name; arguments are converted to the declared types.
  const auto call = [&](const char* name, InvokeKind kind, std::vector<Variant> args) {
    DispId id = 0;
    return Succeeded(control->GetIDsOfNames(name, id)) &&
           Succeeded(control->Invoke(id, kind, args, nullptr));
  };
  const auto put = [&](const char* name, const char* value) {
    return call(name, InvokeKind::PropertyPut, {Variant::String(value)});
  };  // PopPort, a Long, takes the text of a number as well
  const auto run = [&](const char* name, std::vector<Variant> args, std::function<bool()> done) {
    return call(name, InvokeKind::Method, std::move(args)) && site.Wait(std::move(done));
  };
  const bool ok =
      put("PopServer", argv[1]) && put("PopPort", argv[2]) && put("User", argv[3]) &&
      put("Password", password) && run("PopConnect", {}, [&] { return site.popMessages > 0; }) &&
      run("Command", {Variant::Integer(0)}, [&] { return site.messages >= 0; }) &&  // STAT
      run("Command", {Variant::Integer(2)}, [&] { return site.listed == site.messages; }) &&  // LIST
      run("Command", {Variant::Integer(1), Variant::String(argc == 5 ? argv[4] : "1")},  // RETR
          [&] { return site.bodies > 0; });
  if (site.popMessages > 0) call("CloseConnection", InvokeKind::Method, {});
  control->SetSite(nullptr);  // its teardown would report "Not Connected" after the close
  return ok ? 0 : 1;
}
