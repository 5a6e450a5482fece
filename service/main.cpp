// tavrinzx8s: the background service's program entry.
#include "service/DvAudioService.h"
#include "service/DvCoreIfPort.h"
#include "service/svcGLOB.h"
#include <windows.h>

int main(int argc, char** argv) {
    svcLog(L"Enter SERVICE Main.");
    svcSetCoreIf(&svcLibraryCoreIf());
    win32::svc::TServiceApplication& app = win32::svc::Application();
    if (!app.DelayInitialize || app.Installing()) app.Initialize(argc, argv);
    TDvAudioService service;
    app.CreateForm(&service);
    const DWORD r = app.Run();
    svcLog(L"Bye, Bye ...");
    return r == 0 ? 0 : 1;
}
