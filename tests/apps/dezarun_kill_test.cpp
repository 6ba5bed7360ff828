// dezarun killed (SIGKILL) at random moments, seeded so that a failure can
// be run again: during a run, the output holds a prefix of the clean run's
// output that the reader takes whole lines from; during --save-params, the
// parameter file is the old one or the new one, never part of one, and the
// next save leaves no temporary file behind.
#include <signal.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "apps/childprocess.h"
#include "files/fileio.h"
#include "files/outputtable.h"
#include "support/testsupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr unsigned kSeed = 20261215;

class DezarunKill : public testsupport::ModelTest {
protected:
    std::vector<std::string> Args(std::vector<std::string> more)
    {
        std::vector<std::string> args = {"--params", par, "--drivers", drr, "--output", out, "--no-progress"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // Starts dezarun and kills it after `micros`; true when the kill came
    // before it ended.
    bool KillAfter(const std::vector<std::string>& args, unsigned micros)
    {
        const int pid = childprocess::Start(DEZARUN_PATH, args);
        ::usleep(micros);
        ::kill(pid, SIGKILL);
        return childprocess::Wait(pid) == -1;
    }
    std::vector<std::string> Temporaries()
    {
        std::vector<std::string> names;
        for (const std::string& name : testsupport::ListDir(dir.Path()))
            if (name.find(".tmp") != std::string::npos) names.push_back(name);
        return names;
    }
    testsupport::TempDir dir;
    const std::string par = testsupport::ExamplesDir() + "/deza.par";
    const std::string drr = testsupport::ExamplesDir() + "/deza.drr";
    const std::string out = dir.File("run.out");
    std::mt19937 random{kSeed};
};

TEST_F(DezarunKill, KilledRunLeavesWholeRecordsOfTheCleanRun)
{
    const std::vector<std::string> args = Args({"--start", "0", "--stop", "60000", "--step", "60"});
    ASSERT_EQ(childprocess::Run(DEZARUN_PATH, args).status, 0);
    const std::string good = ReadFile(out);
    TOutputTable clean;
    clean.SetColumnsFromModel();
    ASSERT_TRUE(LoadOutputTable(clean, out, -1e308));
    const std::string old = "an old output\r\n";
    std::uniform_int_distribution<unsigned> delay(0, 20000);
    int killed = 0, cut = 0;
    for (int k = 0; k < 25; ++k) {
        const unsigned micros = delay(random);
        SCOPED_TRACE("kill after " + std::to_string(micros) + " us");
        WriteFile(out, old);
        killed += KillAfter(args, micros);
        const std::string text = ReadFile(out);
        if (text == old) continue;  // killed before it started
        ASSERT_EQ(text, good.substr(0, text.size()));
        if (text.size() < 2 * fileio::OutputLineCapacity(ModelDef.numstate, ModelDef.numprocess)) continue;
        TOutputTable table;
        table.SetColumnsFromModel();
        ASSERT_TRUE(LoadOutputTable(table, out, -1e308));
        const size_t wholeLines = testsupport::SplitCrLf(text).size() - (testsupport::EndsWithWholeLine(text) ? 0 : 1);
        EXPECT_EQ(size_t(table.Rows()), wholeLines - 2);
        EXPECT_EQ(table.LastLineIncomplete(), !testsupport::EndsWithWholeLine(text));
        cut += table.LastLineIncomplete();
        for (int r = 0; r < table.Rows(); ++r)
            for (int c = 0; c < table.Columns(); ++c) ASSERT_EQ(table.Value(r, c), clean.Value(r, c));
    }
    RecordProperty("killed_during_run", killed);
    RecordProperty("cut_last_lines", cut);
}

TEST_F(DezarunKill, KilledSaveLeavesTheOldOrTheNewFile)
{
    const std::string saved = dir.File("saved.par");
    const std::vector<std::string> args = Args({"--set", "a=0.5", "--save-params", saved});
    ASSERT_EQ(childprocess::Run(DEZARUN_PATH, args).status, 0);
    const std::string fresh = ReadFile(saved);
    const std::string old = ReadFile(par);
    ASSERT_NE(fresh, old);
    std::uniform_int_distribution<unsigned> delay(0, 8000);
    int killed = 0, leftovers = 0;
    for (int k = 0; k < 40; ++k) {
        const unsigned micros = delay(random);
        SCOPED_TRACE("kill after " + std::to_string(micros) + " us");
        WriteFile(saved, old);
        killed += KillAfter(args, micros);
        const std::string text = ReadFile(saved);
        EXPECT_TRUE(text == old || text == fresh) << text.size() << " bytes";
        leftovers += int(Temporaries().size());
    }
    RecordProperty("killed_during_save", killed);
    RecordProperty("temporaries_left_by_kills", leftovers);
    // The next save cleans up after the killed ones.
    ASSERT_EQ(childprocess::Run(DEZARUN_PATH, args).status, 0);
    EXPECT_EQ(ReadFile(saved), fresh);
    EXPECT_EQ(Temporaries(), std::vector<std::string>{});
}

}  // namespace
