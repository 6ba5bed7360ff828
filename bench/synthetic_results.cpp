// Writes a result folder in the sweep's layout for a plan, from a known
// function instead of the model, to measure the analysis on its own:
//   synthetic_results PLAN.csv DIR [TIMES]
// Series Y1 (Ishigami of pi times the first three factors, growing with t) and
// Y2 (a linear sum of all factors) at TIMES output times (default 100).
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/results.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fputs("usage: synthetic_results PLAN.csv DIR [TIMES]\n", stderr);
        return 2;
    }
    const std::string plan = argv[1], dir = argv[2];
    const size_t nt = argc > 3 ? std::stoul(argv[3]) : 100;
    std::ifstream in(plan);
    std::string line;
    std::getline(in, line);
    std::vector<std::string> ids;
    std::vector<std::vector<double>> x;
    while (std::getline(in, line)) {
        std::stringstream cells(line);
        std::string cell;
        std::getline(cells, cell, ',');
        ids.push_back(cell);
        std::vector<double> row;
        while (std::getline(cells, cell, ',')) row.push_back(std::stod(cell));
        x.push_back(row);
    }
    const size_t runs = ids.size();
    std::vector<double> times(nt);
    for (size_t t = 0; t < nt; ++t) times[t] = 600.0 * (t + 1);
    std::vector<double> y1(runs * nt), y2(runs * nt);
    const double pi = std::numbers::pi;
    for (size_t r = 0; r < runs; ++r) {
        // Plan values are taken as they come: a space of [-1, 1] ranges puts
        // the first three on Ishigami's [-pi, pi].
        std::vector<double> u = x[r];
        u.resize(3, 0.0);
        const double ish = std::sin(u[0] * pi) + 7.0 * std::pow(std::sin(u[1] * pi), 2) +
                           0.1 * std::pow(u[2] * pi, 4) * std::sin(u[0] * pi);
        double lin = 0.0;
        for (size_t i = 0; i < x[r].size(); ++i) lin += (i + 1.0) * x[r][i];
        for (size_t t = 0; t < nt; ++t) {
            y1[r * nt + t] = ish * (1.0 + 0.01 * t);
            y2[r * nt + t] = lin + 0.001 * t;
        }
    }
    std::filesystem::create_directories(dir);
    analysis::WriteResultsFile(dir + "/results.nc", times, ids, std::vector<int>(runs, 0), {"Y1", "Y2"}, {y1, y2});
    std::filesystem::path json(plan);
    json.replace_extension(".json");
    if (std::filesystem::exists(json))
        std::filesystem::copy_file(json, dir + "/plan.json", std::filesystem::copy_options::overwrite_existing);
    std::printf("%zu runs x %zu times -> %s/results.nc\n", runs, nt, dir.c_str());
    return 0;
}
