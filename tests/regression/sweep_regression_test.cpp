// Faults of the sweep's trust in its folder, each named after what went
// wrong: results computed or relabelled from files that were not the ones
// the runs used, and reported as success.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/childprocess.h"
#include "ensemble/netcdflib.h"
#include "ensemble/settings.h"
#include "ensemble/shard.h"
#include "regression/sweepfixture.h"
#include "support/testsupport.h"

// A sanitizer keeps freed memory: peak memory says nothing under one.
#if defined(__SANITIZE_ADDRESS__)
#define DEZA_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define DEZA_TEST_SANITIZED 1
#endif
#endif
#ifndef DEZA_TEST_SANITIZED
#define DEZA_TEST_SANITIZED 0
#endif

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

class SweepTrust : public testsupport::SweepFolderTest {
protected:
    void SetUp() override
    {
        CopyExamples();
        WriteFile(rowDrr, ReadFile(testsupport::ExamplesDir() + "/deza.drr"));
        WriteFile(plan, "run,Kmc,drivers\na,40,\nb,60,row.drr\n");
    }
    const std::string rowDrr = dir.File("row.drr");
};

// A stale PLAN.json beside a plan was copied unchecked: analyze then put
// factor names on indices of factors that were never varied.
TEST_F(SweepTrust, APlanDesignThatIsNotThePlansIsRefused)
{
    const struct {
        std::string design, message;
    } cases[] = {
        {R"({"method":"lhs","space":[{"name":"Kmc"}],"runs":3})", "another number of runs"},
        {R"({"method":"lhs","space":[{"name":"a"}],"runs":2})", "factor 'a' is no column"},
        {R"({"method":"lhs","space":[{"name":"Kmc"}],"runs":2,"plan_sha256":"00"})", "plan_sha256 differs"},
        {"not json", "not JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.design);
        WriteFile(dir.File("plan.json"), c.design);
        const childprocess::Result r = Sweep();
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// An edited DIR/plan.csv, or a plan's driver file changed after the runs,
// went into the results of --collect and --resume unnoticed.
TEST_F(SweepTrust, ChangedFilesBehindAFolderAreNamedBeforeItIsTrustedAgain)
{
    const childprocess::Result first = Sweep();
    ASSERT_EQ(first.status, 0) << first.err;

    WriteFile(rowDrr, ReadFile(rowDrr) + "\n");
    childprocess::Result r = Sweep({"--resume"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("row_drivers"), std::string::npos) << r.err;
    r = childprocess::Run(DEZARUN_PATH, {"sweep", "--collect", out, "--no-progress"}, {}, {60, 0});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(rowDrr + " has changed"), std::string::npos) << r.err;
    WriteFile(rowDrr, ReadFile(drr));

    const std::string copy = out + "/plan.csv";
    WriteFile(copy, "run,Kmc,drivers\na,0.04,\nb,60,row.drr\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"sweep", "--collect", out}, std::vector<std::string>{"sweep-merge", out}}) {
        r = childprocess::Run(DEZARUN_PATH, args, {}, {60, 0});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("the plan copy " + copy + " has changed"), std::string::npos) << r.err;
    }
}

// Plain reasons instead of silence or a wrong one: --resume on a folder
// that holds no sweep started afresh, --n 0 took the default, a read-only
// folder was "in use by another sweep".
TEST_F(SweepTrust, RefusalsSayWhatIsWrong)
{
    const std::string space = dir.File("space.csv");
    WriteFile(space, "Kmc,10,100\n");
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string message;
    } cases[] = {
        {{"--resume"}, {}, 2, "holds no sweep to resume"},
        {{"--jobs", "4096"}, {}, 0, "more than 4 per core here"},
        {{"--jobs", "abc"}, {}, 2, "'abc' is not a whole number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::filesystem::remove_all(out);
        std::vector<std::string> a = {"sweep",   plan, "--params", par,   "--drivers", drr,  "--out",        out,
                                      "--start", "0",  "--stop",   "600", "--step",    "60", "--no-progress"};
        a.insert(a.end(), c.args.begin(), c.args.end());
        const childprocess::Result r = childprocess::Run(DEZARUN_PATH, a, c.env, {60, 0});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    for (const char* option : {"--n", "--levels"}) {
        const childprocess::Result r = childprocess::Run(
            DEZARUN_PATH, {"plan", "lhs", "--space", space, "--params", par, "-o", dir.File("p.csv"), option, "0"});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.File("p.csv")));
    }
    if (::geteuid() == 0) return;  // root writes anywhere
    ASSERT_EQ(Sweep().status, 0);
    std::filesystem::permissions(out, std::filesystem::perms::owner_write, std::filesystem::perm_options::remove);
    const childprocess::Result r = Sweep({"--resume"});
    std::filesystem::permissions(out, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot lock"), std::string::npos) << r.err;
}

// A 300-character run id with --full failed every run with "I/O error 36";
// a plan's garbage driver file failed its run with "Invalid numeric input",
// naming no file.
TEST_F(SweepTrust, ARunIdTooLongForItsFileAndABadDriverFileAreNamed)
{
    WriteFile(plan, "run,Kmc\n" + std::string(300, 'r') + ",40\n");
    childprocess::Result r = Sweep({"--full"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("too long to name a file of --full"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));

    WriteFile(rowDrr, "garbage\nx y\n1 2 zz\n");
    WriteFile(plan, "run,Kmc,drivers\na,40,row.drr\n");
    r = Sweep();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(ReadFile(out + "/status.csv").find("row.drr\"\": Invalid numeric input"), std::string::npos)
        << ReadFile(out + "/status.csv");
}

// A NUL in a plan's cell cut the message there: the rest, and the column's
// closing quote, were never shown.
TEST_F(SweepTrust, ANulInAPlanCellIsShownNotCuttingTheMessage)
{
    const std::string nul(1, '\0');
    const struct {
        std::string plan, shown;
    } cases[] = {
        {"run,Kmc\na,4" + nul + "7x\n", "'4\\07x' is not a valid floating point value"},
        {"run,Kmc\na" + nul + "b,40\n", "run id 'a\\0b' is not letters"},
    };
    for (const auto& c : cases) {
        WriteFile(plan, c.plan);
        const childprocess::Result r = Sweep();
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    }
}

// A flipped byte in results.nc gave other indices, or inf, without a word:
// the merged numbers carry checksums, and a damaged one fails the analysis
// naming the file.
TEST_F(SweepTrust, ADamagedResultsFileFailsItsAnalysisNamingIt)
{
    std::string rows = "run,Kmc\n";
    for (int i = 0; i < 8; ++i) rows += "r" + std::to_string(i) + "," + std::to_string(30 + 5 * i) + ".5\n";
    WriteFile(plan, rows);
    ASSERT_EQ(Sweep({"--keep", "DOC1,BC1"}).status, 0);
    // Without the merge's record (an older folder): the checksums alone
    // catch the damage.
    std::filesystem::remove(ensemble::ResultsRecordPath(out));
    const std::string nc = out + "/results.nc", pristine = ReadFile(nc);
    const auto analyze = [&] {
        return childprocess::Run(DEZARUN_PATH, {"analyze", "regression", out, "--vars", "DOC1", "--bootstrap", "0"}, {},
                                 {60, 0});
    };
    const childprocess::Result sound = analyze();
    ASSERT_EQ(sound.status, 0) << sound.err;
    ASSERT_NE(sound.out.find("SRC interval"), std::string::npos) << sound.out;
    std::filesystem::remove(out + "/regression.csv");
    std::filesystem::remove(out + "/regression.json");
    std::filesystem::remove(out + "/regression.points.csv");

    // A value of each kind of variable, found by its bytes; its exponent
    // byte flipped.
    const std::string results = ReadFile(out + "/results.csv");
    const std::string row = "\nr3,600,DOC1,";
    const size_t at = results.find(row);
    ASSERT_NE(at, std::string::npos) << results;
    const double doc = std::stod(results.substr(at + row.size()));
    const struct {
        std::string what;
        double value;
    } cases[] = {{"a series value", doc}, {"a plan value", 45.5}, {"an output time", 540.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char bytes[sizeof(double)];
        std::memcpy(bytes, &c.value, sizeof bytes);
        std::string damaged = pristine;
        const size_t pos = damaged.find(std::string(bytes, sizeof bytes));
        ASSERT_NE(pos, std::string::npos);
        ASSERT_EQ(damaged.find(std::string(bytes, sizeof bytes), pos + 1), std::string::npos);
        damaged[pos + 7] = char(damaged[pos + 7] ^ 0x10);
        WriteFile(nc, damaged);
        const childprocess::Result r = analyze();
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(nc + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("fails its checksum"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("SRC interval"), std::string::npos) << r.out;
        EXPECT_FALSE(std::filesystem::exists(out + "/regression.csv"));
    }
}

// A flipped digit in results.csv or status.csv was shown and read as the
// runs' results without a word: the merge records the SHA-256 of what it
// wrote, and a merged file that no longer matches is refused naming it
// until the shards are merged again. Folders merged before there was a
// record are read as before.
TEST_F(SweepTrust, AMergedFileThatNoLongerMatchesItsRecordIsRefusedNamingIt)
{
    ASSERT_EQ(Sweep({"--keep", "DOC1,BC1"}).status, 0);
    const std::vector<std::string> merged = {"status.csv", "results.csv", "results.nc"};
    const auto refusal = [&]() -> std::string {
        try {
            ensemble::CheckResultsRecord(out, merged);
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    };
    const auto analyze = [&] {
        return childprocess::Run(DEZARUN_PATH, {"analyze", "envelope", out, "-o", dir.File("envelope.csv")}, {},
                                 {60, 0});
    };
    // A digit of the first row after the header one up (9 down), or a byte
    // in the middle of a binary file flipped.
    const auto spoil = [](const std::string& path) {
        std::string text = ReadFile(path);
        size_t at = text.size() / 2;
        if (path.ends_with(".csv")) {
            at = text.find_first_of("0123456789", text.find('\n'));
            text[at] = text[at] == '9' ? '8' : char(text[at] + 1);
        } else {
            text[at] = char(text[at] ^ 0x10);
        }
        WriteFile(path, text);
    };
    ASSERT_EQ(refusal(), "");
    ASSERT_EQ(analyze().status, 0);

    for (const std::string& name : merged) {
        SCOPED_TRACE(name);
        const std::string path = out + "/" + name;
        spoil(path);
        const std::string said = refusal();
        EXPECT_NE(said.find(path + " has changed since the sweep's merge wrote it"), std::string::npos) << said;
        if (name == "results.nc") {
            const childprocess::Result r = analyze();
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(path + " has changed"), std::string::npos) << r.err;
        }
        // As the message says: merged again, the folder is sound.
        const childprocess::Result again = childprocess::Run(DEZARUN_PATH, {"sweep-merge", out}, {}, {60, 0});
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(refusal(), "");
    }

    // A file the record names is gone.
    std::filesystem::remove(out + "/status.csv");
    EXPECT_NE(refusal().find(out + "/status.csv"), std::string::npos);
    ASSERT_EQ(childprocess::Run(DEZARUN_PATH, {"sweep-merge", out}, {}, {60, 0}).status, 0);

    // The record is made anew, never written through a link at its name.
    const std::string victim = dir.File("victim.json");
    WriteFile(victim, "mine\n");
    std::filesystem::remove(ensemble::ResultsRecordPath(out));
    std::filesystem::create_symlink(victim, ensemble::ResultsRecordPath(out));
    ASSERT_EQ(childprocess::Run(DEZARUN_PATH, {"sweep-merge", out}, {}, {60, 0}).status, 0);
    EXPECT_EQ(ReadFile(victim), "mine\n");
    EXPECT_FALSE(std::filesystem::is_symlink(ensemble::ResultsRecordPath(out)));
    EXPECT_EQ(refusal(), "");

    // A folder of an older sweep, without the record: nothing to check.
    std::filesystem::remove(ensemble::ResultsRecordPath(out));
    spoil(out + "/results.csv");
    EXPECT_EQ(refusal(), "");
    EXPECT_EQ(analyze().status, 0);
}

// A merge that fails part-way (a full disk at each of its file operations in
// turn) over a folder of other results: either nothing of it is in place, or
// its record is and the files it did not replace are refused. Never old and
// new files together that pass as one result.
TEST_F(SweepTrust, AMergeFailingPartWayNeverLeavesMixedFilesThatPass)
{
    ASSERT_EQ(Sweep({"--keep", "DOC1,BC1"}).status, 0);
    // Other results, of a folder from before the record.
    std::filesystem::remove(ensemble::ResultsRecordPath(out));
    const std::string status = out + "/status.csv", results = out + "/results.csv";
    WriteFile(status, ReadFile(status) + "c,failed,other,,\n");
    WriteFile(results, ReadFile(results) + "c,0,DOC1,1\n");
    const std::string oldStatus = ReadFile(status), oldResults = ReadFile(results);
    const auto refusal = [&]() -> std::string {
        try {
            ensemble::CheckResultsRecord(out, {"status.csv", "results.csv", "results.nc"});
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    };
    int failed = 0;
    for (int n = 1; n < 100; ++n) {
        SCOPED_TRACE("fault at call " + std::to_string(n));
        const childprocess::Result r = childprocess::Run(DEZARUN_FAULTABLE_PATH, {"sweep-merge", out},
                                                         {"DEZA_FAULT=" + std::to_string(n) + " 28"}, {60, 0});
        if (r.status == 0) break;
        ++failed;
        EXPECT_EQ(r.status, 1) << r.err;
        if (std::filesystem::exists(ensemble::ResultsRecordPath(out))) {
            EXPECT_NE(refusal().find("has changed since the sweep's merge wrote it"), std::string::npos);
        } else {
            EXPECT_EQ(ReadFile(status), oldStatus);
            EXPECT_EQ(ReadFile(results), oldResults);
        }
        for (const auto& e : std::filesystem::directory_iterator(out)) {
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(name[0] != '.' || name == ".lock") << "left behind: " << name;
        }
    }
    EXPECT_GT(failed, 3);
    EXPECT_EQ(refusal(), "");
}

// results.nc showed the output step a plan asked for (650), not the one the
// run used after repairing it (every 60 s), as a single run repairs it.
TEST_F(SweepTrust, ThePlansOutputStepIsRecordedAsTheRunUsedIt)
{
    WriteFile(plan, "run,Kmc,output-step\na,40,650\nb,40,120\nc,40,\nd,40,6000\n");
    const childprocess::Result r =
        childprocess::Run(DEZARUN_PATH,
                          {"sweep", plan, "--params", par, "--drivers", drr, "--out", out, "--start", "0", "--stop",
                           "1200", "--step", "60", "--output-step", "300", "--jobs", "1", "--no-progress"},
                          {}, {60, 0});
    ASSERT_EQ(r.status, 0) << r.err;
    const ensemble::NetcdfLib& lib = ensemble::Netcdf();
    int nc = -1, var = -1;
    ASSERT_EQ(lib.nc_open((out + "/results.nc").c_str(), NC_NOWRITE, &nc), NC_NOERR);
    ASSERT_EQ(lib.nc_inq_varid(nc, "plan_output_step", &var), NC_NOERR);
    std::vector<double> used(4);
    EXPECT_EQ(lib.nc_get_var_double(nc, var, used.data()), NC_NOERR);
    lib.nc_close(nc);
    // 650: not a multiple of the step; 6000: past the run's end.
    EXPECT_EQ(used, (std::vector<double>{60, 120, 300, 1200}));
    // And the run wrote at those times.
    EXPECT_NE(ReadFile(out + "/results.csv").find("\na,60,"), std::string::npos);
}

// A keep list edited in settings.json relabelled the series the shards
// hold by position (PC1 read as N1) on --resume and --collect.
TEST_F(SweepTrust, AnEditedSettingsFileIsRefusedNamingIt)
{
    ASSERT_EQ(Sweep({"--keep", "DOC1,PC1"}).status, 0);
    const std::string settings = out + "/settings.json", text = ReadFile(settings);
    const size_t at = text.find("\"PC1\"");
    ASSERT_NE(at, std::string::npos) << text;
    WriteFile(settings, text.substr(0, at) + "\"BC1\"" + text.substr(at + 5));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"sweep", "--collect", out, "--no-progress"},
          std::vector<std::string>{"sweep", plan, "--params", par, "--drivers", drr, "--out", out, "--start", "0",
                                   "--stop", "600", "--step", "60", "--keep", "DOC1,BC1", "--resume",
                                   "--no-progress"}}) {
        const std::string before = ReadFile(out + "/results.csv");
        const childprocess::Result r = childprocess::Run(DEZARUN_PATH, args, {}, {60, 0});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(settings + " has been edited"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(out + "/results.csv"), before);
    }
    // A folder of an older sweep, without the settings' hash, is merged.
    const size_t hash = text.find("\n  \"settings_sha256\"");
    ASSERT_NE(hash, std::string::npos) << text;
    WriteFile(settings, text.substr(0, hash) + text.substr(text.find('\n', hash + 1)));
    const childprocess::Result r =
        childprocess::Run(DEZARUN_PATH, {"sweep", "--collect", out, "--no-progress"}, {}, {60, 0});
    EXPECT_EQ(r.status, 0) << r.err;
}

// `plan lhs` over a range too wide for doubles wrote inf into the plan, and
// a sweep took a plan's inf: refused with the file, line and column.
TEST_F(SweepTrust, NonFiniteNumbersInAPlanAreRefusedWhereTheyStand)
{
    const std::string space = dir.File("space.csv"), lhs = dir.File("lhs.csv");
    WriteFile(space, "a,-1e308,1e308\n");
    childprocess::Result r = childprocess::Run(
        DEZARUN_PATH, {"plan", "lhs", "--space", space, "--params", par, "-o", lhs, "--n", "4"}, {}, {60, 0});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(lhs + ": line 2, column 2 (a): the plan would hold "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(space), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(lhs));
    EXPECT_FALSE(std::filesystem::exists(dir.File("lhs.json")));

    for (const char* cell : {"inf", "-inf", "nan", "1e400"}) {
        SCOPED_TRACE(cell);
        WriteFile(plan, std::string("run,Kmc,a\nx,40,1e-5\ny,50,") + cell + "\n");
        r = Sweep();
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(plan + ": line 3, column 3: (a) '"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// The merge held every run's plan row, text cells and HDF5 chunks of the run
// axis until the end (a 10^5-run sweep took 2.5 times the memory of a 10^4
// one), and kept every shard open: a sweep of more chunks than the process
// may open files could not be merged.
class SweepScale : public testsupport::SweepFolderTest {
protected:
    // `out` made by a sweep of one run, then given a plan of `runs` runs and
    // shards of ten runs each, as the workers would have written them.
    void FolderOf(size_t runs)
    {
        std::filesystem::remove_all(out);
        WriteFile(plan, "run,Kmc\nr0,40\n");
        const childprocess::Result r = Sweep({"--keep", "DOC1"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string text = "run,Kmc\n";
        for (size_t i = 0; i < runs; ++i) text += "r" + std::to_string(i) + "," + std::to_string(30 + i % 50) + "\n";
        WriteFile(ensemble::PlanCopyPath(out), text);
        ensemble::SweepSettings s = ensemble::LoadSettings(out);
        s.planSha256 = ensemble::Sha256Text(text);
        s.identitySha256 = ensemble::Sha256Text(s.Identity().dump());
        WriteFile(ensemble::SettingsPath(out), s.ToJson().dump(2));
        std::filesystem::remove_all(ensemble::ShardsDir(out));
        std::filesystem::create_directory(ensemble::ShardsDir(out));
        ensemble::RunRecord record;
        record.presentTime = 600;
        record.series = 1;
        record.times = {0, 600};
        for (size_t i = 0; i < runs; i += 10) {
            ensemble::ShardWriter w(ensemble::ShardsDir(out) + "/t-c" + std::to_string(i) + ".part");
            for (size_t k = i; k < std::min(runs, i + 10); ++k) {
                record.run = k;
                record.values = {double(k), 1.5};
                w.Append(record);
            }
            w.Finish();
        }
    }
    childprocess::Result Merge()
    {
        childprocess::Limits limits;
        limits.seconds = 120;
        limits.openFiles = 256;
        return childprocess::Run(DEZARUN_PATH, {"sweep-merge", out}, {}, limits);
    }
};

TEST_F(SweepScale, AMergeOfManyRunsTakesMemoryThatDoesNotGrowWithThemAndFewOpenFiles)
{
    CopyExamples();
    ASSERT_NO_FATAL_FAILURE(FolderOf(2000));
    const childprocess::Result small = Merge();
    ASSERT_EQ(small.status, 0) << small.err;
    ASSERT_NO_FATAL_FAILURE(FolderOf(20000));  // 2000 shards
    const childprocess::Result large = Merge();
    ASSERT_EQ(large.status, 0) << large.err;
    const std::string results = ReadFile(out + "/results.csv");
    EXPECT_NE(results.find("\nr19999,600,DOC1,1.5\n"), std::string::npos);
    EXPECT_NE(results.find("\nr12345,0,DOC1,12345\n"), std::string::npos);
#if !DEZA_TEST_SANITIZED
    // The 18 000 runs more took 9.7 MB more before, 4.8 MB now (the plan's
    // text, a few bytes a run of index, the library's heap of the text
    // cells); 10^5 runs take 7 MB more than 10^4.
    EXPECT_LT(large.maxRssKb - small.maxRssKb, 7 * 1024)
        << "peak " << small.maxRssKb << " kB for 2000 runs, " << large.maxRssKb << " kB for 20 000";
#endif
}

}  // namespace
