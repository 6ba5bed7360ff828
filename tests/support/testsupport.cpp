/*
 * Shared helpers for the core tests: temporary folders removed recursively, whole-file reads and
 * writes, CR LF line splitting, rounding to significant digits, a scoped lower file size limit,
 * and capture of core messages. ModelTest closes the driver and output files, clears the globals
 * and RunControl, then calls StartUp. TableTest adds the table sizes taken from ModelDef.
 * ExampleRunTest points a batch run at the example driver file and at an output file in the test's
 * folder. WriteOutputFile feeds the run's own output writer directly with values from a callback.
 */
#include "testsupport.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "files/fileio.h"
#include "run/runcontrol.h"

namespace testsupport {

namespace {
// Depth first. lstat is used so a link to a folder is unlinked rather than followed. Failures are
// ignored, and rmdir is still tried when the folder cannot be opened.
void RemoveTree(const std::string& path)
{
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = path + "/" + name;
            struct stat st;
            if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                RemoveTree(child);
            else
                ::unlink(child.c_str());
        }
        ::closedir(d);
    }
    ::rmdir(path.c_str());
}

// One buffer at file scope, shared by every CoreMessages object.
std::vector<std::string> g_messages;
void Capture(const std::string& text) { g_messages.push_back(text); }
}  // namespace

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp, giving /tmp/deza-test-XXXXXX.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/deza-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() { RemoveTree(path_); }

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream f(path, std::ios::binary);
    f << content;
    // The stream state is checked after the write, so both a failed open and a failed write throw.
    if (!f) throw std::runtime_error("cannot write " + path);
}

bool EndsWithWholeLine(const std::string& text)
{
    // "a\r\n" gives true. "a\r" and "\n" give false, the latter being shorter than two characters.
    return text.empty() || (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0);
}

std::string Blanks(size_t n) { return std::string(n, ' '); }

// Pad("ab", 5) gives "ab" followed by three blanks.
std::string Pad(const std::string& s, size_t width) { return s.size() >= width ? s : s + Blanks(width - s.size()); }

std::string ReadFile(const std::string& path)
{
    // Binary mode keeps CR LF bytes exactly as stored.
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> ListDir(const std::string& path)
{
    std::vector<std::string> names;
    // Names come in readdir order, unsorted; a folder that cannot be opened gives an empty list.
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

std::string ExamplesDir() { return DEZA_EXAMPLES_DIR; }

std::string ExampleFile(const std::string& name) { return ExamplesDir() + "/" + name; }

std::vector<std::string> SplitCrLf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t b = 0;
    // "a\r\nb" gives "a" and "b"; "a\r\n" gives only "a"; "\r\n\r\n" gives two empty lines; ""
    // gives none.
    for (size_t e = text.find("\r\n"); e != std::string::npos; b = e + 2, e = text.find("\r\n", b))
        lines.push_back(text.substr(b, e - b));
    if (b < text.size()) lines.push_back(text.substr(b));
    return lines;
}

double Rounded(double v, int digits)
{
    char b[64];
    // Scientific notation with digits-1 decimals keeps `digits` significant digits:
    // Rounded(3.14159, 3) prints "3.14e+00" and reads back 3.14.
    std::snprintf(b, sizeof b, "%.*e", digits - 1, v);
    return std::strtod(b, nullptr);
}

FileSizeLimit::FileSizeLimit(rlim_t bytes)
{
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process.
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    // Only the soft limit is lowered; the hard limit keeps its old value.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
}

FileSizeLimit::~FileSizeLimit()
{
    ::setrlimit(RLIMIT_FSIZE, &old_);
    // The limit is restored before the old handler, so the signal stays ignored while the limit is
    // still low.
    std::signal(SIGXFSZ, oldHandler_);
}

CoreMessages::CoreMessages()
{
    // Messages from an earlier capture are dropped.
    g_messages.clear();
    SetCoreMessageSink(&Capture);
}

CoreMessages::~CoreMessages() { SetCoreMessageSink(nullptr); }

const std::vector<std::string>& CoreMessages::Shown() const { return g_messages; }

void ModelTest::SetUp()
{
    CloseDriverFile();
    CloseOutputFile();
    ClearGlobals();
    RunControl = TRunControl{};
    StartUp();
}

// Each close has its own try, so a throw from the driver file does not skip closing the output
// file.
void ModelTest::TearDown()
{
    try {
        CloseDriverFile();
    } catch (...) {
    }
    try {
        CloseOutputFile();
    } catch (...) {
    }
}

void WriteOutputFile(const std::string& path, const std::vector<double>& times,
                     const std::function<double(int row, int col)>& value)
{
    // The states and processes are copies, so the written values leave the global tables alone.
    // DriverVars is filled in place and restored at the end.
    auto states = StateVars;
    auto processes = ProcessVars;
    const drivearray drivers = DriverVars;
    const int nd = ModelDef.numdrive, ns = ModelDef.numstate, np = ModelDef.numprocess;
    OpenOutputFile(path, ns, states, np, processes, true);
    for (int r = 0; r < int(times.size()); ++r) {
        int c = 1;
        // Columns run drivers, then states, then processes. With nd=2, ns=3, np=5: drivers are
        // columns 1–2, states 3–5, processes 4 and 5 are columns 6–7.
        for (int i = 1; i <= nd; ++i) DriverVars[i].value = value(r, c++);
        for (int i = 1; i <= ns; ++i) states[i].value = value(r, c++);
        for (int k = ns + 1; k <= np; ++k) processes[k].value = value(r, c++);
        WriteOutputLine(ns, states, np, times[size_t(r)], processes);
    }
    CloseOutputFile();
    DriverVars = drivers;
}

void TableTest::SetUp()
{
    ModelTest::SetUp();
    ns = ModelDef.numstate;
    np = ModelDef.numparam;
    nd = ModelDef.numdrive;
    npr = ModelDef.numprocess;
}

void TableTest::FillTables(double base)
{
    // With base 10: states 11, 12, …; parameters -11/8 = -1.375, …. ExpectTablesHold recomputes
    // the same expressions, so exact equality holds.
    for (int i = 1; i <= ns; ++i) StateVars[i].value = base + i;
    for (int j = 1; j <= np; ++j) ParamVars[j].value = -(base + j) / 8;
}

void TableTest::ExpectTablesHold(double base)
{
    for (int i = 1; i <= ns; ++i) EXPECT_EQ(StateVars[i].value, base + i) << "state " << i;
    for (int j = 1; j <= np; ++j) EXPECT_EQ(ParamVars[j].value, -(base + j) / 8) << "parameter " << j;
}

void ExampleRunTest::SetUp()
{
    TableTest::SetUp();
    RunControl.BatchMode = true;
    // The example driver file is read in place; only the output goes to the test's folder.
    DriverFileName = ExamplesDir() + "/deza.drr";
    OutputFileName = dir.File("run.out");
}

void ExampleRunTest::Run()
{
    // The assertion stops the test if the example parameters cannot be read into the tables.
    ASSERT_TRUE(ReadParamFile(ExamplesDir() + "/deza.par", np, ParamVars, ns, StateVars));
    StartTime = 0;
    StopTime = 6000;
    // 0 to 6000 in steps of 60 gives the 100 output lines.
    TimeStep = OutputStep = 60;
    RunControl.Run();
}

}  // namespace testsupport
