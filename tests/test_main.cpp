// The test programs' main, in place of GoogleTest's gtest_main: the tests run
// on a thread of their own, and the program ends only once that thread and
// every thread GoogleTest started for it have ended by themselves.
//
// GoogleTest's thread-safe build on Windows starts a hidden thread the first
// time a thread uses a per-thread value (SCOPED_TRACE, a failed assertion):
// it waits for that thread's end to free its values. Watching the main
// thread, it would still be there when the program exits, and ExitProcess
// would have to kill it. Under Wine 8 that kill races with the end of the
// process: now and then the 32-bit process dies of a Linux SIGSEGV after
// "[  PASSED  ]" (the thread being killed takes a second signal inside Wine's
// signal handler, where %gs is 0 and NtCurrentTeb faults). Watching the test
// thread instead, it ends when that thread does, and no thread is killed.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Writes each case's verdict to the file that TEST_CASE_RECORD names, a line
// an event, flushed at once: a crash or a hang leaves the cases done so far.
// tests/case_batch.py reads it instead of GoogleTest's console text.
//   start NAME
//   failure TEXT      (and skip TEXT): backslash and newline escaped
//   end NAME passed|failed|skipped
class CaseRecord : public testing::EmptyTestEventListener {
public:
    explicit CaseRecord(FILE* file) : file_(file) {}

    void OnTestStart(const testing::TestInfo& info) override
    {
        Write("start " + Name(info));
    }

    void OnTestPartResult(const testing::TestPartResult& part) override
    {
        if (part.type() == testing::TestPartResult::kSuccess)
            return;
        std::string text = part.file_name() ? std::string(part.file_name()) + ":" + std::to_string(part.line_number()) + ": " : "";
        text += part.message();
        std::string escaped;
        for (char c : text) {
            if (c == '\\')
                escaped += "\\\\";
            else if (c == '\n')
                escaped += "\\n";
            else if (c != '\r')
                escaped += c;
        }
        Write((part.skipped() ? "skip " : "failure ") + escaped);
    }

    void OnTestEnd(const testing::TestInfo& info) override
    {
        const testing::TestResult* result = info.result();
        Write("end " + Name(info) + (result->Failed() ? " failed" : result->Skipped() ? " skipped" : " passed"));
    }

private:
    static std::string Name(const testing::TestInfo& info)
    {
        return std::string(info.test_suite_name()) + "." + info.name();
    }

    void Write(const std::string& line)
    {
        fprintf(file_, "%s\n", line.c_str());
        fflush(file_);
    }

    FILE* file_;
};

DWORD WINAPI RunTests(void*)
{
    return static_cast<DWORD>(RUN_ALL_TESTS());
}

// Threads of this process other than the calling one, or -1 when unknown.
int OtherThreads()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    int others = 0;
    THREADENTRY32 entry = { sizeof entry };
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        others += entry.th32OwnerProcessID == GetCurrentProcessId() && entry.th32ThreadID != GetCurrentThreadId();
    CloseHandle(snapshot);
    return others;
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (const char* path = getenv("TEST_CASE_RECORD")) {
        FILE* record = fopen(path, "wb");
        if (!record) {
            fprintf(stderr, "cannot write the case record %s\n", path);
            return 1;
        }
        testing::UnitTest::GetInstance()->listeners().Append(new CaseRecord(record));
    }
    HANDLE tests = CreateThread(NULL, 0, RunTests, NULL, 0, NULL);
    if (!tests) {
        fprintf(stderr, "cannot start the tests' thread: error %lu\n", GetLastError());
        return 1;
    }
    WaitForSingleObject(tests, INFINITE);
    DWORD status = 1;
    GetExitCodeThread(tests, &status);
    CloseHandle(tests);
    // The watcher ends a moment after the thread it watched. Should a thread
    // outlive this wait (something else started it), the program ends as
    // before, killing it, with the tests' status all the same.
    for (int waited = 0; OtherThreads() > 0 && waited < 5000; waited += 5)
        Sleep(5);
    fflush(stdout);
    return static_cast<int>(status);
}
