// The plan reader: CSV layouts that must be read, and every refusal with the
// line and column it names.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "ensemble/plan.h"
#include "ensemble/worker.h"
#include "run/runcontrol.h"
#include "support/testsupport.h"

namespace {

using ensemble::ColumnKind;
using ensemble::CsvReader;
using ensemble::ParsePlan;
using ensemble::Plan;
using ensemble::PlanError;

class PlanTest : public testsupport::ModelTest {
protected:
    // Plans are read with this folder as their base, so driver cells like other.drr resolve inside
    // it.
    testsupport::TempDir dir;
    // The plan read whole, and the same read record by record (the merge's
    // way) giving the same runs.
    Plan Parse(const std::string& text)
    {
        Plan plan = ParsePlan(text, dir.Path(), "plan.csv");
        // CheckPlan returns the run count without keeping runs; PlanRows must then give the same
        // runs one at a time.
        EXPECT_EQ(ensemble::CheckPlan(text, dir.Path(), "plan.csv"), plan.runs.size());
        ensemble::PlanRows rows(text, dir.Path(), "plan.csv");
        EXPECT_EQ(rows.Columns().size(), plan.columns.size());
        ensemble::PlanRun run;
        for (const ensemble::PlanRun& whole : plan.runs) {
            EXPECT_TRUE(rows.Next(run));
            EXPECT_EQ(run.id, whole.id);
            EXPECT_EQ(run.line, whole.line);
            EXPECT_EQ(run.drivers, whole.drivers);
            EXPECT_EQ(run.values.size(), whole.values.size());
            if (!run.values.empty() && run.values.size() == whole.values.size()) {
                // memcmp compares bytes, so NaN cells (empty numeric cells) match, which == would
                // reject.
                EXPECT_EQ(std::memcmp(run.values.data(), whole.values.data(), run.values.size() * sizeof(double)), 0);
            }
        }
        EXPECT_FALSE(rows.Next(run));
        return plan;
    }
    // The refusal of the whole read; the check alone must refuse alike.
    std::string Refusal(const std::string& text)
    {
        // "(accepted)" stands for no throw, so a plan only one reader refuses fails the comparison
        // below.
        std::string whole = "(accepted)", checked = "(accepted)";
        try {
            ParsePlan(text, dir.Path(), "plan.csv");
        } catch (const PlanError& e) {
            whole = e.what();
        }
        try {
            ensemble::CheckPlan(text, dir.Path(), "plan.csv");
        } catch (const PlanError& e) {
            checked = e.what();
        }
        EXPECT_EQ(checked, whole);
        return whole;
    }
};

std::vector<std::vector<std::string>> Records(const std::string& text)
{
    CsvReader reader(text);
    std::vector<std::vector<std::string>> all;
    std::vector<std::string> cells;
    int line = 0;
    while (reader.Next(cells, line)) all.push_back(cells);
    return all;
}

TEST(CsvReaderTest, QuotedCellsBlanksLineEndsComments)
{
    // Comments and blank lines are skipped, and spaces around unquoted cells are trimmed. A quoted
    // cell keeps commas, doubled quotes and a line end. Trailing spaces give an empty cell, and a
    // last line without a line end is still read. That makes 3 records.
    const auto r =
        Records("# comment\r\n a , \"b,c\" ,\"say \"\"hi\"\"\"\r\n\r\n  # another\n\"multi\nline\",x,  \nlast,\"\",y");
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], (std::vector<std::string>{"a", "b,c", "say \"hi\""}));
    EXPECT_EQ(r[1], (std::vector<std::string>{"multi\nline", "x", ""}));
    EXPECT_EQ(r[2], (std::vector<std::string>{"last", "", "y"}));
}

TEST(CsvReaderTest, LineNumbersCountCommentsAndQuotedLineEnds)
{
    CsvReader reader("#c\nh1,h2\n\"a\nb\",1\nc,2\n");
    std::vector<std::string> cells;
    int line = 0;
    ASSERT_TRUE(reader.Next(cells, line));
    EXPECT_EQ(line, 2);
    ASSERT_TRUE(reader.Next(cells, line));
    EXPECT_EQ(line, 3);
    ASSERT_TRUE(reader.Next(cells, line));
    EXPECT_EQ(line, 5);
    EXPECT_FALSE(reader.Next(cells, line));
}

TEST(CsvReaderTest, RefusesOpenQuoteAndTextAfterQuote)
{
    // The first quote is never closed; the second has text right after its closing quote.
    EXPECT_THROW(Records("a,\"b\n"), PlanError);
    EXPECT_THROW(Records("a,\"b\"c\n"), PlanError);
}

TEST(CsvCellTest, QuotesOnlyWhenNeeded)
{
    EXPECT_EQ(ensemble::CsvCell("plain"), "plain");
    // Quoting happens only for a comma, quote or line end, and inner quotes are doubled.
    EXPECT_EQ(ensemble::CsvCell("a,b"), "\"a,b\"");
    EXPECT_EQ(ensemble::CsvCell("say \"x\""), "\"say \"\"x\"\"\"");
    EXPECT_EQ(ensemble::CsvCell("two\nlines"), "\"two\nlines\"");
}

TEST_F(PlanTest, ReadsEveryKindOfColumn)
{
    testsupport::WriteFile(dir.File("other.drr"), "x\r\n");
    const Plan p = Parse(
        "run, r ,DOC1,drivers,start,stop,step,output-step\r\n"
        "a,4,,other.drr,0,600,60,120\r\n"
        "\"b\",,1.5E1,,,,,");
    // The eight header cells give seven columns, since run ids are not a column. " r " is trimmed
    // to a parameter and DOC1 is a state.
    ASSERT_EQ(p.columns.size(), 7u);
    EXPECT_EQ(p.columns[0].kind, ColumnKind::Param);
    EXPECT_EQ(p.columns[1].kind, ColumnKind::State);
    EXPECT_EQ(p.columns[2].kind, ColumnKind::Drivers);
    EXPECT_EQ(p.columns[6].kind, ColumnKind::OutputStep);
    ASSERT_EQ(p.runs.size(), 2u);
    EXPECT_EQ(p.runs[0].id, "a");
    EXPECT_EQ(p.runs[0].values[0], 4.0);
    // An empty numeric cell is read as NaN, and an empty drivers cell leaves drivers empty.
    EXPECT_TRUE(std::isnan(p.runs[0].values[1]));
    EXPECT_EQ(p.runs[0].drivers, dir.File("other.drr"));
    EXPECT_EQ(p.runs[0].values[6], 120.0);
    EXPECT_EQ(p.runs[1].values[1], 15.0);
    EXPECT_TRUE(p.runs[1].drivers.empty());
    EXPECT_EQ(p.runs[1].line, 3);
}

TEST_F(PlanTest, ReadsOddButValidLayouts)
{
    // A byte-order mark, a plan with the run column only, columns in any
    // order, tabs, quoted numbers, comments between rows, no last line end.
    EXPECT_EQ(Parse("\xEF\xBB\xBFrun\r\na\r\nb").runs.size(), 2u);
    const Plan p = Parse("# head\n\tKmc\t,\"run\"\n\"55\", x\n# between\n\n 1E1 ,y");
    ASSERT_EQ(p.runs.size(), 2u);
    EXPECT_EQ(p.runs[0].id, "x");
    EXPECT_EQ(p.runs[0].values[0], 55.0);
    EXPECT_EQ(p.runs[1].values[0], 10.0);
    EXPECT_EQ(p.runs[1].line, 6);
}

TEST_F(PlanTest, RefusesUnknownColumn)
{
    EXPECT_EQ(Refusal("run,r,bogus\na,1,2\n"),
              "plan.csv: line 1, column 3: unknown column 'bogus' (not a state variable, parameter, drivers, "
              "start, stop, step or output-step)");
}

TEST_F(PlanTest, RefusesDuplicateRunId)
{
    EXPECT_EQ(Refusal("# c\nrun,r\na,1\nb,2\na,3\n"), "plan.csv: line 5, column 1: duplicate run id 'a'");
    // The first fault in line order, whichever kind it is.
    EXPECT_EQ(Refusal("run,r\na,1\na,2\nb,x\n"), "plan.csv: line 3, column 1: duplicate run id 'a'");
    EXPECT_EQ(Refusal("run,r\na,1\nb,x\na,2\n"),
              "plan.csv: line 3, column 2: (r) 'x' is not a valid floating point value");
    EXPECT_EQ(Refusal("run,r\na,1\nb,2\nb,3\na,4\n"), "plan.csv: line 4, column 1: duplicate run id 'b'");
}

TEST_F(PlanTest, RefusesCellThatIsNotANumber)
{
    EXPECT_EQ(Refusal("run,r,Kmc\na,1,2\nb,1,abc\n"),
              "plan.csv: line 3, column 3: (Kmc) 'abc' is not a valid floating point value");
    // "nan" is refused although it is a floating-point spelling.
    EXPECT_EQ(Refusal("run,r\na,nan\n"), "plan.csv: line 2, column 2: (r) 'nan' is not a valid floating point value");
}

TEST_F(PlanTest, RefusesMissingDriverFile)
{
    EXPECT_EQ(Refusal("run,drivers\na,nothere.drr\n"),
              "plan.csv: line 2, column 2: (drivers) driver file 'nothere.drr' does not exist");
}

TEST_F(PlanTest, RefusesOtherFaults)
{
    // Faults of a whole line or file name no column.
    EXPECT_EQ(Refusal("r,Kmc\n1,2\n"), "plan.csv: line 1: no 'run' column");
    EXPECT_EQ(Refusal("run,r,r\na,1,2\n"), "plan.csv: line 1, column 3: duplicate column 'r'");
    EXPECT_EQ(Refusal("run,r\na,1,2\n"), "plan.csv: line 2: 3 cells, the header has 2");
    EXPECT_EQ(Refusal("run,r\na b,1\n"),
              "plan.csv: line 2, column 1: run id 'a b' is not letters, digits, '_' and '-'");
    EXPECT_EQ(Refusal("run,step\na,0\n"), "plan.csv: line 2, column 2: (step) Time step must be greater than zero.");
    EXPECT_EQ(Refusal("run,r\n"), "plan.csv: no runs");
    EXPECT_EQ(Refusal("# only a comment\n"), "plan.csv: no header line");
    EXPECT_EQ(Refusal("run,r\na,\"1\n"), "plan.csv: line 2, column 2: quote not closed");
}

TEST(RunListTest, RoundTrip)
{
    const std::vector<size_t> runs{0, 1, 2, 5, 7, 8};
    // Consecutive runs fold into ranges, so even the pair 7,8 becomes 7-8. A reversed range or an
    // empty item throws.
    EXPECT_EQ(ensemble::FormatRunList(runs), "0-2,5,7-8");
    EXPECT_EQ(ensemble::ParseRunList("0-2,5,7-8"), runs);
    EXPECT_THROW(ensemble::ParseRunList("3-1"), std::invalid_argument);
    EXPECT_THROW(ensemble::ParseRunList("1,,2"), std::invalid_argument);
}

}  // namespace

// A worker reads its own rows through the plan's index, never the whole
// plan: the rows it gets must be the ones the whole plan holds, whatever
// the layout between them (a byte-order mark, CR LF, comments, blank lines,
// quoted cells over two lines, no last line end).
TEST_F(PlanTest, RowsReadThroughTheIndexAreTheWholePlansRows)
{
    testsupport::WriteFile(dir.File("row.drr"), "x\n");
    const std::string text =
        "\xEF\xBB\xBFrun,r,DOC1,drivers,stop\r\n"
        "# a comment\r\n"
        "a,1,,,10\r\n"
        "\r\n"
        "\"b\",2.5,\"3\",row.drr,\r\n"
        "c,\"1e-3\",,\"row.drr\",20\n"
        "# another\n"
        "d,4,5,,30";
    testsupport::WriteFile(dir.File("plan.csv"), text);
    const Plan whole = ParsePlan(text, dir.File(""), "plan.csv");
    ensemble::WritePlanIndex(dir.File("plan.index"), whole);
    // Rows come out of order and repeated (2 twice), so each must be read on its own through the
    // index.
    const std::vector<size_t> rows = {3, 0, 2, 1, 2};
    const Plan some = ensemble::ReadPlanRows(dir.File("plan.csv"), dir.File("plan.index"), rows, dir.File(""));
    ASSERT_EQ(some.runs.size(), rows.size());
    ASSERT_EQ(some.columns.size(), whole.columns.size());
    for (size_t k = 0; k < rows.size(); ++k) {
        const auto& a = some.runs[k];
        const auto& b = whole.runs[rows[k]];
        EXPECT_EQ(a.id, b.id);
        EXPECT_EQ(a.line, b.line);
        EXPECT_EQ(a.drivers, b.drivers);
        ASSERT_EQ(a.values.size(), b.values.size());
        for (size_t c = 0; c < a.values.size(); ++c)
            EXPECT_TRUE(a.values[c] == b.values[c] || (std::isnan(a.values[c]) && std::isnan(b.values[c])));
    }
    // An index that does not fit the plan, or a run past its end, is refused.
    EXPECT_THROW(ensemble::ReadPlanRows(dir.File("plan.csv"), dir.File("plan.index"), {4}, dir.File("")), PlanError);
    // An extra line end makes the file no longer fit the index, so even row 0 is refused.
    testsupport::WriteFile(dir.File("plan.csv"), text + "\n");
    EXPECT_THROW(ensemble::ReadPlanRows(dir.File("plan.csv"), dir.File("plan.index"), {0}, dir.File("")), PlanError);
}
