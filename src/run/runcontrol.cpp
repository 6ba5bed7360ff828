#include "run/runcontrol.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "files/fileio.h"
#include "files/numforms.h"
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

// Runs `body`, giving a file error the file it concerns.
template <class Body>
void OnFile(ERunFileError::TRole role, const std::string& fileName, Body&& body)
{
    try {
        body();
    } catch (const ERunFileError&) {
        throw;
    } catch (const EInOutError& e) {
        throw ERunFileError(e, role, fileName);
    }
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string SizeText(double bytes)
{
    static const char* const units[] = {"bytes", "kB", "MB", "GB", "TB", "PB"};
    int u = 0;
    while (u < 5 && bytes >= 1000.0) {
        bytes /= 1000.0;
        ++u;
    }
    return numforms::General(bytes, 3) + " " + units[u];
}

// Refuses the run when another run holds the output's lock. Taking the lock
// for real, when the file is opened, refuses it too; this only asks earlier.
void CheckOutputNotBusy(const std::string& outputFile)
{
    struct stat st;
    if (::stat(outputFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const int fd = ::open(outputFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;  // the open proper says why
    const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    if (busy) textio::RaiseOutputBusy(outputFile);
}

}  // namespace

std::string ERunFileError::NamedMessage() const
{
    const char* what = Role == TRole::Driver ? "Cannot read driver file \"" : "Cannot write output file \"";
    return what + textio::ForMessage(FileName) + "\": " + Message();
}

void CheckRunTimes()
{
    if (!(StopTime > StartTime)) throw EStopNotAfterStart(msg::StopNotAfterStart);
    // Past 2^53 steps, or with a step below the time's last digit, adding
    // the step no longer moves the time exactly (or at all: a run that never
    // ends).
    const double steps = (StopTime - StartTime) / TimeStep;
    const double largest = std::max(std::fabs(StartTime), std::fabs(StopTime));
    if (!(steps <= 9007199254740992.0) || largest + TimeStep == largest) throw ERunTooManySteps(msg::RunTooManySteps);
}

double EstimatedOutputBytes()
{
    const double lineBytes = double(fileio::OutputLineCapacity(ModelDef.numstate, ModelDef.numprocess));
    const double steps = std::floor((StopTime - StartTime) / TimeStep);
    const double stepsPerOutput = std::nearbyint(OutputStep / TimeStep);
    const double lines = stepsPerOutput >= 1.0 && steps > 0 ? std::floor(steps / stepsPerOutput) : 0.0;
    return (lines + 2.0) * lineBytes;
}

void CheckOutputFits(const std::string& outputFile)
{
    struct stat st;
    const bool exists = ::stat(outputFile.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return;  // devices; a pipe is refused at open
    struct statvfs fs;
    if (::statvfs(exists ? outputFile.c_str() : FolderOf(outputFile).c_str(), &fs) != 0) return;
    const double bytes = EstimatedOutputBytes();
    double room = double(fs.f_bavail) * double(fs.f_frsize);
    if (exists && st.st_nlink == 1) room += double(st.st_size);
    if (bytes > room)
        throw EOutputWouldNotFit("Not enough room for the output file \"" + textio::ForMessage(outputFile) +
                                 "\": the run would write about " + SizeText(bytes) + ", but only " + SizeText(room) +
                                 " are free on its disk.");
}

void CheckParamSaveTarget(const std::string& target, const std::string& driverFile, const std::string& outputFile)
{
    if (textio::SameFileOrPlace(target, driverFile)) throw ESaveFileClash(msg::SaveIsDriverFile);
    if (textio::SameFileOrPlace(target, outputFile)) throw ESaveFileClash(msg::SaveIsOutputFile);
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        textio::RaiseNotRegularFile();
}

void CheckRunCanStart()
{
    if (!(TimeStep > 0.0)) throw ETimeStepNotPositive(msg::TimeStepNotPositive);
    CheckRunTimes();
    const bool output = RunControl.WriteOutput;
    // Creating the output file would empty an input file of the run.
    if (output && !RunControl.Drivers && textio::SameFile(OutputFileName, DriverFileName))
        throw EOutputFileClash(msg::OutputIsDriverFile);
    if (output && textio::SameFile(OutputFileName, ParamFileName)) throw EOutputFileClash(msg::OutputIsParamFile);
    OnFile(ERunFileError::TRole::Driver, DriverFileName, [] {
        if (RunControl.Drivers)
            fileio::CheckDriverTable(*RunControl.Drivers, ModelDef.numdrive);
        else
            fileio::CheckDriverFile(DriverFileName, ModelDef.numdrive);
    });
    if (!output) return;
    CheckOutputFits(OutputFileName);
    CheckOutputNotBusy(OutputFileName);
}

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
    CheckRunCanStart();

    using TRole = ERunFileError::TRole;
    const int numstate = ModelDef.numstate;
    bool driverOpened = false, outputOpened = false;
    std::exception_ptr failure;
    // The states and inputs of the last step taken, whose derivatives start
    // the next step and from which the process table is brought up to date
    // when it was left behind (see below).
    StateVector40 endStates{};
    TDerivInputs endInputs{};
    bool processesBehind = false;
    try {
        if (observer) observer->RunStarting();
        SavedStates = StateVars;
        PrevDriverTime = 0.0;
        NextDriverTime = 0.0;
        driverOpened = true;
        OnFile(TRole::Driver, DriverFileName, [this] {
            if (Drivers)
                fileio::OpenDriverTable(Drivers);
            else
                OpenDriverFile(DriverFileName, ModelDef.numdrive, DriverVars, false);
        });
        outputOpened = WriteOutput;
        if (WriteOutput)
            OnFile(TRole::Output, OutputFileName, [numstate] {
                OpenOutputFile(OutputFileName, numstate, StateVars, ModelDef.numprocess, ProcessVars, true);
            });

        CurrentTime = StartTime;
        double driverClock = CurrentTime;
        int64_t outputCounter = 1;
        const int64_t stepsPerOutput = RoundToInt64(OutputStep / TimeStep);
        auto getDrivers = [](double t) {
            OnFile(TRole::Driver, DriverFileName, [t] { GetCurrentDrivers(DriverVars, t); });
        };
        getDrivers(CurrentTime);
        ComputeProcesses(DriverVars, ParamVars, StateVars, CurrentTime, ProcessVars, false);
        double integratorStep = TimeStep;
        const double hmin = 1.0e-6 * TimeStep;

        // The processes computed after a step hold the derivatives at its end
        // state; the next step starts from them when its state and inputs are
        // bit for bit the ones they were computed from (no driver change, no
        // reset, nothing changed by the observer).
        // With hooks that leave the tables alone and no resets, nothing but the
        // driver look-up changes the tables between steps: the states are the
        // ones the last step stored, and only the drivers need gathering again.
        const bool onlyDriversChange = (observer == nullptr || observer->LeavesTablesAlone()) && !ResetStates;
        StateVector40 stateVector{};
        StateVector40 endDerivs{};
        TDerivInputs in{};
        bool haveEndDerivs = false;
        // Then, too, the process table is only filled for the lines written:
        // between them only the derivatives are computed.
        while (CurrentTime + TimeStep <= StopTime) {
            bool sameStates = false;
            if (onlyDriversChange && haveEndDerivs) {
                GatherDerivDrivers(DriverVars, in);
                sameStates = true;
            } else {
                for (int i = 1; i <= numstate; ++i) stateVector[i] = StateVars[i].value;
                GatherDerivInputs(DriverVars, ParamVars, in);
                sameStates = haveEndDerivs &&
                             std::memcmp(stateVector.items, endStates.items, sizeof(double) * size_t(numstate)) == 0;
            }
            const bool reuse = haveEndDerivs && sameStates && SameDerivInputs(in, endInputs);
            int nok = 0, nbad = 0;
            ODEIntegrator(stateVector, numstate, driverClock, driverClock + TimeStep, Tolerance, integratorStep, hmin,
                          nok, nbad, in, reuse ? &endDerivs : nullptr);
            for (int i = 1; i <= numstate; ++i) StateVars[i].value = stateVector[i];
            // The same evaluation either way, so the same bits and the same
            // first fault.
            if (onlyDriversChange && outputCounter != stepsPerOutput) {
                Derivs(in, stateVector, driverClock + TimeStep, endDerivs);
                processesBehind = true;
            } else {
                ComputeProcesses(DriverVars, ParamVars, StateVars, driverClock + TimeStep, ProcessVars, true,
                                 &endDerivs);
                processesBehind = false;
            }
            endStates = stateVector;
            endInputs = in;
            haveEndDerivs = true;
            if (outputCounter == stepsPerOutput) {
                const double t = CurrentTime + TimeStep;
                if (WriteOutput)
                    OnFile(TRole::Output, OutputFileName, [numstate, t] {
                        WriteOutputLine(numstate, StateVars, ModelDef.numprocess, t, ProcessVars);
                    });
                if (observer) observer->OutputWritten(t);
                outputCounter = 0;
            }
            if (observer) {
                observer->StepDone(ProgressPosition(CurrentTime + TimeStep));
                if (observer->CancelRequested()) {
                    // The step was taken: the tables hold the states at its end.
                    CurrentTime = CurrentTime + TimeStep;
                    throw EUserCancel(msg::UserCancel);
                }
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
            getDrivers(driverClock);
            ++outputCounter;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // On every path: these inputs were just evaluated without a fault.
    if (processesBehind) ComputeProcesses(endInputs, endStates, ProcessVars);

    // End steps, on every path. A failure to close the output file (its last
    // lines not written) is reported unless the run had already failed.
    try {
        if (driverOpened) OnFile(TRole::Driver, DriverFileName, [] { CloseDriverFile(); });
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    try {
        if (outputOpened) OnFile(TRole::Output, OutputFileName, [] { CloseOutputFile(); });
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
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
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
