#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "base/text.h"
#include "base/wide.h"
#include "platform/command_line.h"
#include "platform/platform_common.h"
#include "platform/process.h"

namespace agent {

namespace {

using Clock = std::chrono::steady_clock;

std::string systemErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string s;
  if (n && buf) s = narrow(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  s = trim(s);
  if (s.empty()) s = "system error " + std::to_string(code);
  return s;
}

void closeHandle(HANDLE& h) {
  if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

bool isFile(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring lowerW(std::wstring s) {
  for (auto& c : s)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return s;
}

bool startsDirectly(const std::wstring& ext) {
  auto e = lowerW(ext);
  return e == L".exe" || e == L".com";
}

// The PATHEXT extensions in their order, less those CreateProcessW cannot start itself: a batch
// file would be handed to cmd.exe, which reads the arguments with rules of its own, so a printer
// name could turn into a command there.
std::vector<std::wstring> startableExtensions() {
  std::wstring pathExt = envW(L"PATHEXT");
  if (pathExt.empty()) pathExt = L".com;.exe;.bat;.cmd";
  std::vector<std::wstring> out;
  size_t pos = 0;
  while (pos <= pathExt.size()) {
    size_t semi = pathExt.find(L';', pos);
    if (semi == std::wstring::npos) semi = pathExt.size();
    std::wstring ext = pathExt.substr(pos, semi - pos);
    if (!ext.empty() && ext[0] == L'.' && startsDirectly(ext)) out.push_back(ext);
    pos = semi + 1;
  }
  if (out.empty()) out = {L".com", L".exe"};
  return out;
}

std::optional<std::wstring> probe(const std::wstring& base, const std::vector<std::wstring>& exts) {
  size_t dot = base.find_last_of(L'.');
  size_t sep = base.find_last_of(L"\\/");
  if (dot != std::wstring::npos && (sep == std::wstring::npos || dot > sep) && startsDirectly(base.substr(dot)) &&
      isFile(base))
    return base;
  for (const auto& e : exts)
    if (isFile(base + e)) return base + e;
  return std::nullopt;
}

// The agent's environment with the extra entries put after it, replacing any of the same name.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::wstring> names;
  for (const auto& [k, v] : extra) names.push_back(widen(k));
  std::wstring block;
  if (LPWCH base = GetEnvironmentStringsW()) {
    for (const wchar_t* p = base; *p; p += std::wcslen(p) + 1) {
      std::wstring_view entry(p);
      // Names may begin with '=' (the per-drive current folders), so the name ends at a later one.
      std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
      bool replaced = false;
      for (const auto& n : names)
        replaced = replaced || CompareStringOrdinal(n.data(), static_cast<int>(n.size()), name.data(),
                                                    static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
      if (replaced) continue;
      block.append(entry);
      block.push_back(L'\0');
    }
    FreeEnvironmentStringsW(base);
  }
  for (const auto& [k, v] : extra) {
    block += widen(k) + L"=" + widen(v);
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Handles made inheritable for one child must not reach another started at the same moment
// (its output pipe would then stay open until that other child ends); the handle list does this
// where the system has it, the lock everywhere else.
// It guards no data, only the stretch from making the child's handles to closing them.
Mutex gCreateMu;

// Reads one pipe on a thread of its own until it closes. The state is shared so that a run can
// return while a helper left behind by the program still holds the pipe.
struct PipeReader {
  explicit PipeReader(size_t keepBytes) : keep(keepBytes) {}
  const size_t keep;
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  std::string data GUARDED_BY(mu);
  size_t dropped GUARDED_BY(mu) = 0;
};

std::shared_ptr<PipeReader> startReader(HANDLE h, size_t keep) {
  auto rd = std::make_shared<PipeReader>(keep);
  std::thread([rd, h]() mutable {
    char buf[8192];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) break;
      // A zero-byte write on the other side gives a successful read of nothing; go on.
      if (n == 0) continue;
      MutexLock lock(rd->mu);
      size_t room = rd->data.size() < rd->keep ? rd->keep - rd->data.size() : 0;
      size_t take = std::min<size_t>(n, room);
      rd->data.append(buf, take);
      rd->dropped += n - take;
    }
    CloseHandle(h);
    {
      MutexLock lock(rd->mu);
      rd->done = true;
    }
    rd->cv.notifyAll();
  }).detach();
  return rd;
}

// What a reader has kept by `until` (or by the end of its pipe), and how much it dropped.
void collect(const std::shared_ptr<PipeReader>& rd, Clock::time_point until, std::string& text, size_t& dropped) {
  if (!rd) return;
  MutexLock lock(rd->mu);
  while (!rd->done) {
    auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) break;
    rd->cv.waitFor(rd->mu, left);
  }
  text = rd->data;
  dropped = rd->dropped;
}

DWORD toWaitMs(std::chrono::milliseconds d) {
  if (d.count() <= 0) return INFINITE;
  return static_cast<DWORD>(std::min<long long>(d.count(), 0xFFFFFFFELL));
}

Result<std::wstring> commandLineFor(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  std::wstring cmd = widen(buildCommandLine(pathToUtf8(exe), args));
  if (cmd.size() >= 32767) return fail("could not start " + pathToUtf8(exe) + ": the command line is too long");
  return cmd;
}

// A program to start and its command line.
struct Command {
  std::filesystem::path exe;
  std::wstring line;
};

// Finds the program and builds its command line; arguments (and environment) with a zero byte,
// which no command line can carry, are refused first.
Result<Command> commandFor(const std::string& program, const std::vector<std::string>& args,
                           const RunOptions* options) {
  auto exe = findProgram(program);
  if (!exe) return std::unexpected(exe.error());
  if (holdsZeroByte(args, options))
    return fail("could not start " + pathToUtf8(*exe) + ": an argument holds a zero byte");
  auto line = commandLineFor(*exe, args);
  if (!line) return std::unexpected(line.error());
  return Command{*exe, std::move(*line)};
}

// The standard handles of a child: NUL for its input and for what is not captured, pipes for the
// rest. Only the child's ends are inheritable.
struct ChildStdio {
  HANDLE nul = nullptr;
  HANDLE outRead = nullptr, outWrite = nullptr;
  HANDLE errRead = nullptr, errWrite = nullptr;

  void closeChildEnds() {
    for (HANDLE* h : {&nul, &outWrite, &errWrite}) closeHandle(*h);
  }
};

Result<ChildStdio> openStdio(Capture capture, const std::string& exeText) REQUIRES(gCreateMu) {
  bool wantOut = capture != Capture::None;
  bool wantErr = capture == Capture::Apart;
  ChildStdio io;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  io.nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                       nullptr);
  bool piped = (!wantOut || CreatePipe(&io.outRead, &io.outWrite, &sa, 0)) &&
               (!wantErr || CreatePipe(&io.errRead, &io.errWrite, &sa, 0));
  if (io.nul == INVALID_HANDLE_VALUE || !piped) {
    DWORD e = GetLastError();
    for (HANDLE* h : {&io.nul, &io.outRead, &io.outWrite, &io.errRead, &io.errWrite}) closeHandle(*h);
    return fail("could not start " + exeText + ": " + systemErrorText(e));
  }
  if (io.outRead) SetHandleInformation(io.outRead, HANDLE_FLAG_INHERIT, 0);
  if (io.errRead) SetHandleInformation(io.errRead, HANDLE_FLAG_INHERIT, 0);
  return io;
}

// Creates the process, suspended, with the handles of io as its standard handles and, where the
// system has handle lists, no other handle inherited. Fails with the system's error code.
std::expected<PROCESS_INFORMATION, DWORD> createSuspended(Command& cmd, std::wstring& envBlock, const ChildStdio& io,
                                                          Capture capture) REQUIRES(gCreateMu) {
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = io.nul;
  si.StartupInfo.hStdOutput = capture != Capture::None ? io.outWrite : io.nul;
  si.StartupInfo.hStdError = capture == Capture::Apart      ? io.errWrite
                             : capture == Capture::Together ? io.outWrite
                                                            : io.nul;

  std::vector<HANDLE> inherit = {io.nul};
  for (HANDLE h : {io.outWrite, io.errWrite})
    if (h) inherit.push_back(h);
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool haveList = size > 0 && InitializeProcThreadAttributeList(attrs, 1, 0, &size);
  if (haveList && !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                             inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    DeleteProcThreadAttributeList(attrs);
    haveList = false;
  }
  if (haveList) si.lpAttributeList = attrs;

  // Suspended until it is in the job, so that nothing it starts escapes the time limit.
  DWORD flags =
      CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0);
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(cmd.exe.c_str(), cmd.line.data(), nullptr, nullptr, TRUE, flags,
                           envBlock.empty() ? nullptr : envBlock.data(), nullptr, &si.StartupInfo, &pi);
  DWORD e = GetLastError();
  if (haveList) DeleteProcThreadAttributeList(attrs);
  if (!ok) return std::unexpected(e);
  return pi;
}

// A started program: its process, the job that holds it (when the system gave one) so that the
// time limit reaches what it started, and the agent's ends of its output pipes.
struct Child {
  HANDLE process = nullptr, job = nullptr;
  HANDLE outRead = nullptr, errRead = nullptr;
};

Result<Child> startChild(Command& cmd, std::wstring& envBlock, Capture capture) {
  std::string exeText = pathToUtf8(cmd.exe);
  Child c;
  PROCESS_INFORMATION pi{};
  {
    MutexLock creation(gCreateMu);
    auto io = openStdio(capture, exeText);
    if (!io) return std::unexpected(io.error());
    auto created = createSuspended(cmd, envBlock, *io, capture);
    io->closeChildEnds();
    if (!created) {
      closeHandle(io->outRead);
      closeHandle(io->errRead);
      return fail("could not start " + exeText + ": " + systemErrorText(created.error()));
    }
    pi = *created;
    c.outRead = io->outRead;
    c.errRead = io->errRead;
  }
  // The job ends the program and everything it started when its last handle closes, which is at
  // the end of the run or when the agent itself ends in any way (a crash, the Task Manager), so a
  // print program never goes on printing for an agent that is gone.
  c.job = CreateJobObjectW(nullptr, nullptr);
  if (c.job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(c.job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(c.job, pi.hProcess))
      closeHandle(c.job);
  }
  ResumeThread(pi.hThread);
  closeHandle(pi.hThread);
  c.process = pi.hProcess;
  return c;
}

// The program ends with everything it started.
void endChild(const Child& c) {
  if (c.job) TerminateJobObject(c.job, 1);
  TerminateProcess(c.process, 1);
  WaitForSingleObject(c.process, 10000);
}

enum class Ended { ByItself, TimedOut, Stopped };

// Waits for the program to end within the limit (zero: no limit), asking whileRunning every so
// often; past the limit, or when whileRunning says so, the program ends with everything it started.
Ended endsWithin(const Child& c, const RunOptions& options) {
  const auto start = Clock::now();
  for (;;) {
    std::chrono::milliseconds wait{0};
    if (options.limit.count() > 0) {
      wait = std::chrono::duration_cast<std::chrono::milliseconds>(options.limit - (Clock::now() - start));
      if (wait.count() <= 0) {
        endChild(c);
        return Ended::TimedOut;
      }
    }
    if (options.whileRunning) wait = wait.count() > 0 ? std::min(wait, options.every) : options.every;
    DWORD ms = wait.count() > 0 ? toWaitMs(std::max(wait, std::chrono::milliseconds(1))) : INFINITE;
    if (WaitForSingleObject(c.process, ms) != WAIT_TIMEOUT) return Ended::ByItself;
    if (options.whileRunning && !options.whileRunning()) {
      endChild(c);
      return Ended::Stopped;
    }
  }
}

// The exit code of the ended program; its process and job are closed.
DWORD exitCodeOf(Child& c) {
  DWORD code = 0;
  if (!GetExitCodeProcess(c.process, &code)) code = 1;
  closeHandle(c.process);
  closeHandle(c.job);
  return code;
}

}  // namespace

Result<std::filesystem::path> findProgram(const std::string& name) {
  if (name.empty()) return fail("no program was named");
  std::wstring w = widen(name);
  auto exts = startableExtensions();
  if (w.find_first_of(L"\\/:") != std::wstring::npos) {
    if (auto p = probe(w, exts)) return std::filesystem::path(*p);
    return fail("could not find the program " + quote(name));
  }
  std::wstring pathVar = envW(L"PATH");
  size_t pos = 0;
  while (pos <= pathVar.size()) {
    size_t semi = pathVar.find(L';', pos);
    if (semi == std::wstring::npos) semi = pathVar.size();
    std::wstring dir = pathVar.substr(pos, semi - pos);
    pos = semi + 1;
    dir.erase(std::remove(dir.begin(), dir.end(), L'"'), dir.end());
    if (dir.empty()) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
    if (auto p = probe(dir + w, exts)) return std::filesystem::path(*p);
  }
  return fail("could not find the program " + quote(name) + " on PATH");
}

RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  RunResult r;
  auto cmd = commandFor(program, args, &options);
  if (!cmd) {
    r.status = std::unexpected(cmd.error());
    return r;
  }
  std::wstring envBlock;
  if (!options.env.empty()) envBlock = environmentBlock(options.env);
  auto child = startChild(*cmd, envBlock, options.capture);
  if (!child) {
    r.status = std::unexpected(child.error());
    return r;
  }

  auto outReader = child->outRead ? startReader(child->outRead, options.keep) : nullptr;
  auto errReader = child->errRead ? startReader(child->errRead, options.keep) : nullptr;
  Ended ended = endsWithin(*child, options);
  r.timedOut = ended == Ended::TimedOut;
  r.stopped = ended == Ended::Stopped;
  DWORD code = exitCodeOf(*child);

  auto until = Clock::now() + options.drain;
  collect(outReader, until, r.out, r.outDropped);
  collect(errReader, until, r.err, r.errDropped);
  if (r.timedOut) {
    r.status = fail(timedOutText(options.limit));
  } else if (r.stopped) {
    r.status = fail(kStoppedText);
  } else if (code != 0) {
    r.status = fail(exitStatusText(code));
  }
  return r;
}

Result<void> startDetached(const std::string& program, const std::vector<std::string>& args) {
  auto cmd = commandFor(program, args, nullptr);
  if (!cmd) return std::unexpected(cmd.error());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handles are passed on: a browser that outlives the agent must not keep its socket.
  if (!CreateProcessW(cmd->exe.c_str(), cmd->line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return fail("could not start " + pathToUtf8(cmd->exe) + ": " + systemErrorText(GetLastError()));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace agent
