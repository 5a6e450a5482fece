// svcGLOB: what the service's units share: the diagnostic sink and the
// manager application's path.
//
// Every diagnostic text of the service is formatted and handed to the sink;
// the program's sink discards it (the service's one reported outcome is the
// "State" value). Tests may install a sink of their own.
#pragma once

#include <string>

using TLogProc = void (*)(const std::wstring& Text);

// The program's sink: discards the text.
void svcDiscardLog(const std::wstring& Text);
// The sink in use (svcDiscardLog unless replaced).
TLogProc svcLogSink();
void svcSetLogSink(TLogProc Sink);
// Formats (printf rules, %ls for wide texts) and hands the text to the sink.
void svcLog(const wchar_t* Format, ...);
std::wstring svcFormat(const wchar_t* Format, ...);

// The manager application's path ("ManagerApp"), set by the start-up.
std::wstring svcManagerApp();
void svcSetManagerApp(const std::wstring& Path);
