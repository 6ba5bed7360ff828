#include <cmath>
#include <cstdio>

#include "run/runsetup.h"
#include "steady/steady.h"
#include "support/testsupport.h"

TEST(Explore, Example)
{
    testsupport::TempDir dir;
    TRunSetup s;
    s.params = testsupport::ExampleFile("deza.par");
    s.drivers = testsupport::ExampleFile("deza.drr");
    s.output = dir.File("run.out");
    PrepareRun(s);
    for (double T : {0.0, 10000.0, 30000.0, 70000.0}) {
        steady::TSteadyOptions o;
        o.time = T;
        auto r = steady::FindSteadyState(o);
        std::printf("%s\n", steady::Summary(r).c_str());
        o.method = steady::TMethod::Run;
        auto q = steady::FindSteadyState(o);
        std::printf("%s\n", steady::Summary(q).c_str());
        double d = 0;
        for (int i = 1; i <= 30; ++i) d = std::max(d, std::fabs(r.states[i] - q.states[i]) / std::fabs(r.states[i]));
        std::printf("diff %g\n", d);
        for (int i = 1; i <= 30; ++i) std::printf("%s=%g ", StateVars[i].symbol.c_str(), r.states[i]);
        std::printf("\n");
    }
}
