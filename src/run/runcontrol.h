// Run control: start-up defaults and modes, the simulation run, and the
// output-step rule. Shared by the desktop program and the command-line host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "files/fileio.h"
#include "model/stypes.h"

// What a host adds around a run. Every hook is optional.
class RunObserver {
public:
    virtual ~RunObserver() = default;
    // Before anything else of the run (the desktop shows its progress window).
    virtual void RunStarting() {}
    // After each step, with the progress position 0..100 of the step just
    // taken. May raise EUserCancel.
    virtual void StepDone(int /*position*/) {}
    // Asked after each step; true ends the run with EUserCancel, CurrentTime
    // at the end of the step just taken.
    virtual bool CancelRequested() { return false; }
    // After each output line is written, with its time; the tables then hold
    // exactly the values the line was written from.
    virtual void OutputWritten(double /*time*/) {}
    // First of the end steps that follow closing the files (the desktop reads
    // the time step back from its box here).
    virtual void RunEnding() {}
    // Last of the end steps, after OutputReady is set.
    virtual void RunEnded() {}
    // True when the hooks change no table and read the tables only in
    // OutputWritten: the run then leaves the process table unfilled between
    // output lines and reads back only the drivers between steps.
    virtual bool LeavesTablesAlone() const { return false; }
};

// A file error of a run with the file it concerns. Message() stays the
// reason alone ("Invalid numeric input", "Disk full"); NamedMessage() names
// the file: Cannot read driver file "x.drr": Invalid numeric input.
class ERunFileError : public EInOutError {
public:
    enum class TRole { Driver, Output };
    ERunFileError(const EInOutError& reason, TRole role, std::string fileName)
        : EInOutError(reason), Role(role), FileName(std::move(fileName))
    {
    }
    std::string NamedMessage() const;
    TRole Role;
    std::string FileName;
};

class TRunControl {
public:
    statearray SavedStates;
    bool BatchMode = false;
    bool SensitivityMode = false;
    bool RepeatDrivers = false;
    int32_t RepeatDriveTime = 0;
    bool ResetStates = false;
    int32_t ResetStateTime = 0;
    // Drivers given in memory, looked up instead of DriverFileName's file
    // (the name then only names them in messages).
    std::shared_ptr<const fileio::DriverTable> Drivers;
    // False: no output file; each line reaches the observer's OutputWritten
    // only.
    bool WriteOutput = true;

    bool Interactive() const { return !BatchMode && !SensitivityMode; }

    // One run from the current tables and settings. The end steps (files
    // closed, OutputReady set) run on every path; an error is then passed on
    // to the caller, a file's error as ERunFileError. Refused by
    // CheckRunCanStart before anything is opened or the observer is called.
    void Run(RunObserver* observer = nullptr);

    void ResetSelectedStates();
};

extern TRunControl RunControl;

// Everything a run checks before it creates its output file, so that an old
// output is only replaced by a run that can start, in this order: the time
// step (ETimeStepNotPositive), CheckRunTimes, an output file that is the
// driver or the parameter file (EOutputFileClash), the driver file
// (fileio::CheckDriverFile, as ERunFileError), CheckOutputFits, and the
// output's lock (EOutputFileBusy). Run calls it; a host may call it first.
void CheckRunCanStart();

// Stop time after start time (EStopNotAfterStart); at most 2^53 steps, each
// changing the time (ERunTooManySteps).
void CheckRunTimes();

// Size of the output file the run would write, header included, from its
// line count and line length.
double EstimatedOutputBytes();
// Disk guard: refuses (EOutputWouldNotFit, with the estimate and the room)
// an output that would not fit in the free space of its file system. The
// old file's own size counts as free. Devices are not checked.
void CheckOutputFits(const std::string& outputFile);

// A --save-params or Save As target that is the run's driver or output file
// under any name (ESaveFileClash), or a pipe (EInOutError "Not a regular
// file"). Names not set are not compared.
void CheckParamSaveTarget(const std::string& target, const std::string& driverFile, const std::string& outputFile);

// Progress position of the step that ends at `endTime`.
int ProgressPosition(double endTime);

// Raises EOutputStepTooSmall, EOutputStepTooLarge or EOutputStepNotMultiple.
void CheckOutputStep(double step);

struct TOutputStepRepair {
    bool repaired = false;
    double step = 0.0;  // the output step to use
    std::string message;  // the error's message and the repair sentence
};
// Checks `step` and says what it becomes and what to tell the user.
TOutputStepRepair RepairOutputStep(double step);

enum class TShellMode { Normal, Batch, Sensitivity };

// Program file name without folder and without everything from its first
// dot on.
std::string ApplicationTitle(const std::string& programPath);
// "modelbatch" or "sensitivity" in any letter case select a mode.
TShellMode ModeFromTitle(const std::string& title);

// Start-up: run defaults from the time boxes' numbers, model tables filled,
// driver look-up tables copied from DriverVars.
void StartUp(double start = 1.0, double stop = 2.0, double step = 1.0);
