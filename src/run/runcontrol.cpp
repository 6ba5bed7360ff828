#include "run/runcontrol.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "files/fileio.h"
#include "files/textio.h"
#include "integration/integrator.h"
#include "model/equations.h"
#include "model/fpcheck.h"

TRunControl RunControl;

namespace {

int64_t RoundToInt64(double v)
{
    // Halves to even, as the rest of the time rules round.
    const double r = std::nearbyint(v);
    if (!(r > -9.0e18)) return INT64_MIN / 2;
    if (!(r < 9.0e18)) return INT64_MAX / 2;
    return int64_t(r);
}

}  // namespace

int ProgressPosition(double endTime)
{
    const int64_t span = RoundToInt64(StopTime - StartTime);
    if (span == 0) return 100;
    const int64_t done = RoundToInt64(endTime - StartTime);
    if (done > INT64_MAX / 100 || done < INT64_MIN / 100) return done > 0 ? 100 : 0;
    return int(std::clamp<int64_t>(done * 100 / span, 0, 100));
}

void TRunControl::ResetSelectedStates()
{
    for (int i = 1; i <= ModelDef.numstate; ++i)
        if (StateVars[i].reset) StateVars[i].value = SavedStates[i].value;
}

void TRunControl::Run(RunObserver* observer)
{
    if (!(TimeStep > 0.0)) throw ETimeStepNotPositive(msg::TimeStepNotPositive);
    // Creating the output file would empty an input file of the run.
    if (textio::SameFile(OutputFileName, DriverFileName)) throw EOutputFileClash(msg::OutputIsDriverFile);
    if (textio::SameFile(OutputFileName, ParamFileName)) throw EOutputFileClash(msg::OutputIsParamFile);

    const int numstate = ModelDef.numstate;
    bool driverOpened = false, outputOpened = false;
    std::exception_ptr failure;
    try {
        if (observer) observer->RunStarting();
        SavedStates = StateVars;
        PrevDriverTime = 0.0;
        NextDriverTime = 0.0;
        driverOpened = true;
        OpenDriverFile(DriverFileName, ModelDef.numdrive, DriverVars, false);
        outputOpened = true;
        OpenOutputFile(OutputFileName, numstate, StateVars, ModelDef.numprocess, ProcessVars, true);

        CurrentTime = StartTime;
        double driverClock = CurrentTime;
        int64_t outputCounter = 1;
        const int64_t stepsPerOutput = RoundToInt64(OutputStep / TimeStep);
        GetCurrentDrivers(DriverVars, CurrentTime);
        ComputeProcesses(DriverVars, ParamVars, StateVars, CurrentTime, ProcessVars, false);
        double integratorStep = TimeStep;
        const double hmin = 1.0e-6 * TimeStep;

        // The processes computed after a step hold the derivatives at its end
        // state; the next step starts from them when its state and inputs are
        // bit for bit the ones they were computed from (no driver change, no
        // reset, nothing changed by the observer).
        // With no host hooks and no resets, nothing but the driver look-up
        // changes the tables between steps: the states are the ones the last
        // step stored, and only the drivers need gathering again.
        const bool onlyDriversChange = observer == nullptr && !ResetStates;
        StateVector40 stateVector{};
        StateVector40 endDerivs{};
        StateVector40 endStates{};
        TDerivInputs in{};
        TDerivInputs endInputs{};
        bool haveEndDerivs = false;
        bool firstStep = true;
        while (CurrentTime + TimeStep <= StopTime) {
            bool sameStates = false;
            if (firstStep || !onlyDriversChange) {
                for (int i = 1; i <= numstate; ++i) stateVector[i] = StateVars[i].value;
                GatherDerivInputs(DriverVars, ParamVars, in);
                sameStates = haveEndDerivs && std::memcmp(stateVector.items, endStates.items,
                                                          sizeof(double) * size_t(numstate)) == 0;
            } else {
                GatherDerivDrivers(DriverVars, in);
                sameStates = true;
            }
            firstStep = false;
            const bool reuse = haveEndDerivs && sameStates && SameDerivInputs(in, endInputs);
            int nok = 0, nbad = 0;
            haveEndDerivs = false;
            ODEIntegrator(stateVector, numstate, driverClock, driverClock + TimeStep, Tolerance, integratorStep, hmin,
                          nok, nbad, in, reuse ? &endDerivs : nullptr);
            for (int i = 1; i <= numstate; ++i) StateVars[i].value = stateVector[i];
            ComputeProcesses(DriverVars, ParamVars, StateVars, driverClock + TimeStep, ProcessVars, true, &endDerivs);
            if (!onlyDriversChange) endStates = stateVector;
            endInputs = in;
            haveEndDerivs = true;

            if (outputCounter == stepsPerOutput) {
                WriteOutputLine(numstate, StateVars, ModelDef.numprocess, CurrentTime + TimeStep, ProcessVars);
                outputCounter = 0;
            }
            if (observer) {
                observer->StepDone(ProgressPosition(CurrentTime + TimeStep));
                if (observer->CancelRequested()) throw EUserCancel(msg::UserCancel);
            }
            if (ResetStates) {
                const double cycles = fp::Div(CurrentTime, double(ResetStateTime));
                const double f = cycles - std::trunc(cycles);
                if (fp::Div(TimeStep, double(ResetStateTime)) > f) ResetSelectedStates();
            }
            CurrentTime = CurrentTime + TimeStep;
            driverClock = driverClock + TimeStep;
            if (RepeatDrivers && driverClock > double(RepeatDriveTime)) {
                PrevDriverTime = 0.0;
                NextDriverTime = 0.0;
                driverClock = StartTime;
            }
            GetCurrentDrivers(DriverVars, driverClock);
            ++outputCounter;
        }
    } catch (...) {
        failure = std::current_exception();
    }

    // End steps, on every path. A failure to close the output file (its last
    // lines not written) is reported unless the run had already failed.
    try {
        if (driverOpened) CloseDriverFile();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    try {
        if (outputOpened) CloseOutputFile();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (observer) observer->RunEnding();
    OutputReady = true;
    if (observer) observer->RunEnded();
    if (failure) std::rethrow_exception(failure);
}

void CheckOutputStep(double step)
{
    if (!(step >= TimeStep)) throw EOutputStepTooSmall(msg::OutputStepTooSmall);
    if (!(StopTime - StartTime >= step)) throw EOutputStepTooLarge(msg::OutputStepTooLarge);
    const double r = step / TimeStep;
    if (!(std::fabs(std::nearbyint(r) - r) <= 0.001)) throw EOutputStepNotMultiple(msg::OutputStepNotMultiple);
}

TOutputStepRepair RepairOutputStep(double step)
{
    TOutputStepRepair repair;
    repair.step = step;
    try {
        CheckOutputStep(step);
    } catch (const EOutputStepTooSmall& e) {
        repair = {true, TimeStep, e.Message() + " Output time step increased to time step."};
    } catch (const EOutputStepTooLarge& e) {
        repair = {true, StopTime - StartTime, e.Message() + " Output time step decreased to run length."};
    } catch (const EOutputStepNotMultiple& e) {
        repair = {true, TimeStep, e.Message() + " Output time step changed to current time step."};
    }
    return repair;
}

std::string ApplicationTitle(const std::string& programPath)
{
    const size_t slash = programPath.find_last_of("/\\");
    std::string name = slash == std::string::npos ? programPath : programPath.substr(slash + 1);
    const size_t dot = name.find('.');
    if (dot != std::string::npos) name.erase(dot);
    return name;
}

TShellMode ModeFromTitle(const std::string& title)
{
    std::string lower = title;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (lower == "modelbatch") return TShellMode::Batch;
    if (lower == "sensitivity") return TShellMode::Sensitivity;
    return TShellMode::Normal;
}

void StartUp(double start, double stop, double step)
{
    Tolerance = 1e-4;
    StartTime = start;
    StopTime = stop;
    TimeStep = step;
    OutputStep = TimeStep;
    CalcTime = StartTime;
    ModelDefinition();
    NextDrivers = DriverVars;
    PrevDrivers = DriverVars;
}
