/*
 * Reads back what a sweep wrote into a result folder and builds its command line. status.csv is
 * parsed through the ensemble CSV reader into rows of cells, then either keyed by run id or
 * rewritten without its last column. Shard files are scanned to count records per run.
 */
#include "ensemble/ensemblesupport.h"

#include "ensemble/plan.h"
#include "ensemble/shard.h"
#include "support/testsupport.h"

namespace testsupport {

std::vector<std::vector<std::string>> Csv(const std::string& path)
{
    const std::string text = ReadFile(path);  // the reader keeps a view of it
    ensemble::CsvReader reader(text);
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> cells;
    int line = 0;
    while (reader.Next(cells, line)) rows.push_back(cells);
    return rows;
}

std::map<std::string, std::vector<std::string>> StatusByRun(const std::string& dir)
{
    std::map<std::string, std::vector<std::string>> m;
    const auto rows = Csv(dir + "/status.csv");
    // Row 0 is the header. Each run id is its row's first cell, and a repeated id keeps the later
    // row.
    for (size_t i = 1; i < rows.size(); ++i) m[rows[i][0]] = rows[i];
    return m;
}

std::string StatusWithoutSeconds(const std::string& dir)
{
    std::string out;
    for (const auto& row : Csv(dir + "/status.csv")) {
        // The `c + 1 < size` bound drops the last cell. Cells are requoted by CsvCell, and a
        // one-cell row gives a bare line end.
        for (size_t c = 0; c + 1 < row.size(); ++c) out += ensemble::CsvCell(row[c]) + ",";
        out += "\n";
    }
    return out;
}

std::map<uint64_t, int> RecordsPerRun(const std::string& dir)
{
    std::map<uint64_t, int> n;
    for (const std::string& f : ensemble::ListShards(dir + "/shards"))
        ensemble::ScanShard(
            f, false, [&](const ensemble::RunRecord& r, uint64_t) { ++n[r.run]; }, false);
    return n;
}

std::vector<std::string> SweepArgs(const std::string& plan, const std::string& out,
                                   const std::vector<std::string>& more)
{
    std::vector<std::string> a = {
        "sweep", plan, "--params",     ExampleFile("deza.par"), "--drivers", ExampleFile("deza.drr"),
        "--out", out,  "--no-progress"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

}  // namespace testsupport
