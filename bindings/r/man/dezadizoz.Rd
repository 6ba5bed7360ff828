\name{dezadizoz}
\alias{dezadizoz}
\alias{dezadizoz-package}
\alias{deza_symbols}
\alias{deza_read_params}
\alias{deza_write_params}
\alias{deza_read_drivers}
\alias{deza_run}
\alias{deza_read_output}
\alias{deza_results}
\alias{deza_sweep}
\title{The Deza Dizoz model in R}
\description{
Runs the model in memory on the same run path as \code{dezarun}, with the
same doubles; reads and writes its files through the model's own readers and
writer; runs sweeps through \code{dezarun sweep} and reads their folders.
}
\usage{
deza_symbols()
deza_read_params(path)
deza_write_params(path, values, base = NULL)
deza_read_drivers(path)
deza_run(params, drivers, times = list(start = 1, stop = 2, step = 1), set = NULL,
         hold = NULL, reset = NULL, keep = NULL, reset_every = NULL,
         repeat_drivers = NULL, base = NULL)
deza_read_output(path)
deza_results(dir)
deza_sweep(plan, params, drivers, out, times = list(start = 1, stop = 2, step = 1),
           keep = NULL, hold = NULL, reset = NULL, reset_every = NULL,
           repeat_drivers = NULL, jobs = NULL, engine = c("local", "slurm"),
           full = FALSE, resume = FALSE, extra_args = character())
}
\arguments{
\item{path, dir, out}{a file or folder name.}
\item{params}{a parameter file, or values: a data frame with columns
  \code{symbol} and \code{value} (as \code{deza_read_params} gives) or named
  numbers, over the parameter file \code{base} (the start-up values when
  \code{NULL}).}
\item{values}{values as for \code{params}.}
\item{base}{a parameter file under the values.}
\item{drivers}{a driver file, or a data frame as \code{deza_read_drivers}
  gives (\code{deza_run} only).}
\item{times}{\code{list(start, stop, step, output_step)}; dezarun's
  defaults 1, 2, 1 and the time step.}
\item{set}{named numbers: \code{--set}.}
\item{hold, reset}{state symbols: \code{--hold}, \code{--reset}.}
\item{reset_every, repeat_drivers}{\code{--reset-every}, \code{--repeat-drivers}.}
\item{keep}{symbols of states, drivers and processes to return (every state
  variable by default).}
\item{plan}{a data frame with a \code{run} column, or a plan CSV file.}
\item{jobs, engine, full, resume}{the sweep's options of those names.}
\item{extra_args}{further arguments of \code{dezarun sweep}.}
}
\value{
\code{deza_run} and \code{deza_read_output}: a matrix with a \code{time}
column and one column per series, class \code{c("deSolve", "matrix")},
attributes \code{units} and \code{long_names}. \code{deza_results} and
\code{deza_sweep}: a data frame \code{run, time, variable, value} with
attributes \code{plan} and \code{status}. The others: data frames.
}
\section{Errors}{
Conditions of class \code{deza_error} and one of \code{deza_usage_error},
\code{deza_file_error} and \code{deza_run_error}, with dezarun's messages.
A failed run's condition holds the lines before the failure in
\code{partial}. A repaired output step is a warning. \code{deza_results}
raises a \code{deza_file_error} naming \code{results.csv} or
\code{status.csv} when it is no longer what the sweep's merge recorded in
\code{results.json}.
}
