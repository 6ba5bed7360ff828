// `dezarun fit`: estimates parameters from observations and writes the
// result folder (fitted.par, fit.csv, fit.json, residuals.csv, fitted.csv).
#pragma once

namespace calibration {

// True when argv[1] is "fit".
bool IsFitCommand(int argc, char** argv);

// Exit status: 0 fitted, 1 the fit or its files failed, 2 usage error or
// refused observations.
int FitMain(int argc, char** argv);

}  // namespace calibration
