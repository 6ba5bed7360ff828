# The Deza Dizoz model in R. Parameter, driver and output files are read and
# written by the model's own C++ readers and writer; a run goes through the
# same run path as `dezarun`, so its values are the same doubles.

# Errors ---------------------------------------------------------------------

# Conditions of class c("deza_<kind>_error", "deza_error", "error",
# "condition"); kind is usage, file or run. The message is the command
# line's. Extra fields (such as `partial`) ride along.
deza_condition <- function(kind, message, call = NULL, ...) {
  structure(class = c(paste0("deza_", kind, "_error"), "deza_error", "error", "condition"),
            list(message = message, call = call, ...))
}

usage_error <- function(...) {
  stop(deza_condition("usage", paste0(...), call = sys.call(-1)))
}

# Raises the condition a C++ call reported, or returns its result.
checked <- function(result, call = sys.call(-1)) {
  if (!is.null(result$error_kind)) stop(deza_condition(result$error_kind, result$message, call))
  result
}

is_path <- function(x) is.character(x) && length(x) == 1L && !is.na(x) && nzchar(x)

check_path <- function(x, what) {
  if (!is_path(x)) usage_error(what, " must be a file name (one non-empty string)")
  path.expand(x)
}

check_symbols <- function(x, what) {
  if (is.null(x)) return(character())
  if (!is.character(x) || anyNA(x)) usage_error(what, " must be a character vector of symbols")
  # "a,b" as on the command line
  unlist(strsplit(x, ",", fixed = TRUE), use.names = FALSE)
}

check_count <- function(x, what) {
  if (is.null(x)) return(NA_integer_)
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != round(x) || abs(x) > .Machine$integer.max)
    usage_error(what, " must be one whole number")
  as.integer(x)
}

# Named numbers (a named vector or list, or a data frame with columns symbol
# and value) as two vectors.
named_values <- function(x, what) {
  if (is.data.frame(x)) {
    if (!all(c("symbol", "value") %in% names(x)))
      usage_error(what, ": a data frame needs columns 'symbol' and 'value'")
    symbols <- as.character(x$symbol)
    values <- x$value
  } else {
    if (is.list(x)) x <- unlist(x)
    symbols <- names(x)
    values <- x
  }
  if (length(values) && (is.null(symbols) || anyNA(symbols) || any(!nzchar(symbols))))
    usage_error(what, " must name every value by its symbol")
  if (!is.numeric(values)) usage_error(what, " must be numbers")
  if (any(!is.finite(values))) usage_error(what, ": every value must be a finite number")
  if (anyDuplicated(symbols)) usage_error(what, ": symbol '", symbols[anyDuplicated(symbols)], "' given twice")
  list(symbols = as.character(symbols), values = as.double(values))
}

as_frame <- function(columns) {
  as.data.frame(columns, stringsAsFactors = FALSE, check.names = FALSE)
}

# Symbols and files ----------------------------------------------------------

#' Every state variable, parameter, driver and process of the model:
#' symbol, name, units, kind ("state", "parameter", "driver", "process") and
#' the value a fresh start-up gives it.
deza_symbols <- function() {
  as_frame(.deza_symbols())
}

#' A parameter file's state variables and parameters (symbol, name, units,
#' kind, value), read as `dezarun` reads it.
deza_read_params <- function(path) {
  as_frame(checked(.deza_read_params(check_path(path, "path"))))
}

#' Writes a parameter file: `values` (a data frame as deza_read_params gives,
#' or named numbers) over the parameter file `base` (the model's start-up
#' values when NULL). The file is replaced whole, never written through a
#' link; it may not be `base` itself.
deza_write_params <- function(path, values, base = NULL) {
  path <- check_path(path, "path")
  base <- if (is.null(base)) "" else check_path(base, "base")
  v <- named_values(values, "values")
  checked(.deza_write_params(path, base, v$symbols, v$values))
  invisible(path)
}

#' A driver file's data lines: a data frame with column `time` and one
#' column per driver symbol, the doubles a run reads (negative times ramp).
deza_read_drivers <- function(path) {
  as_frame(checked(.deza_read_drivers(check_path(path, "path"))))
}

deza_matrix <- function(r) {
  m <- r$values
  colnames(m) <- r$symbols
  attr(m, "units") <- stats::setNames(r$units, r$symbols)
  attr(m, "long_names") <- stats::setNames(r$names, r$symbols)
  class(m) <- c("deSolve", "matrix")
  m
}

#' An output file (as the output window reads it: a cut last line is left
#' out, with a warning) as a matrix like deza_run's, with every column.
deza_read_output <- function(path) {
  r <- checked(.deza_read_output(check_path(path, "path")))
  if (isTRUE(r$incomplete)) warning("last line incomplete: left out", call. = FALSE)
  m <- deza_matrix(r)
  attr(m, "incomplete") <- isTRUE(r$incomplete)
  m
}

# A run ----------------------------------------------------------------------

run_times <- function(times) {
  if (!is.list(times) && !is.numeric(times)) usage_error("times must be a list(start, stop, step, output_step)")
  times <- as.list(times)
  known <- c("start", "stop", "step", "output_step")
  nm <- names(times)
  if (is.null(nm)) nm <- rep("", length(times))
  # Unnamed entries take the places in order.
  if (length(times) > 4L) usage_error("times has more than four entries")
  nm[!nzchar(nm)] <- setdiff(known, nm[nzchar(nm)])[seq_len(sum(!nzchar(nm)))]
  if (!all(nm %in% known)) usage_error("times: unknown entry '", nm[!nm %in% known][1], "'")
  value <- c(start = 1, stop = 2, step = 1, output_step = NA)
  for (k in seq_along(times)) {
    x <- times[[k]]
    if (!is.numeric(x) || length(x) != 1L || !is.finite(x)) usage_error("times$", nm[k], " must be one finite number")
    value[[nm[k]]] <- as.double(x)
  }
  unname(value)
}

driver_rows <- function(drivers) {
  syms <- deza_symbols()
  want <- c("time", syms$symbol[syms$kind == "driver"])
  if (!all(want %in% names(drivers)))
    usage_error("drivers: the data frame lacks column(s) ", paste(setdiff(want, names(drivers)), collapse = ", "))
  extra <- setdiff(names(drivers), want)
  if (length(extra)) usage_error("drivers: unknown column(s) ", paste(extra, collapse = ", "))
  m <- as.matrix(drivers[want])
  if (!is.numeric(m) || any(!is.finite(m))) usage_error("drivers: every value must be a finite number")
  storage.mode(m) <- "double"
  m
}

#' Runs the model in memory, as `dezarun` runs it, and returns a matrix with
#' a `time` column and one column per kept symbol (every state variable by
#' default), of class c("deSolve", "matrix"), with attributes `units` and
#' `long_names`.
#'
#' params: a parameter file, or values (a data frame as deza_read_params
#'   gives, or named numbers) over the parameter file `base` (over the
#'   start-up values when NULL).
#' drivers: a driver file, or a data frame as deza_read_drivers gives.
#' times: list(start, stop, step, output_step), dezarun's defaults 1, 2, 1
#'   and the time step.
#' set: named numbers (--set); hold, reset: state symbols (--hold, --reset);
#' reset_every, repeat_drivers: --reset-every, --repeat-drivers.
#' keep: symbols of states, drivers and processes to return.
#'
#' A run that fails raises a deza_run_error (or deza_file_error) with
#' dezarun's message; its `partial` field holds the lines written before.
#' An output step that had to be repaired gives dezarun's message as a
#' warning.
deza_run <- function(params, drivers, times = list(start = 1, stop = 2, step = 1), set = NULL,
                     hold = NULL, reset = NULL, keep = NULL, reset_every = NULL,
                     repeat_drivers = NULL, base = NULL) {
  if (is_path(params)) {
    param_file <- path.expand(params)
    have_values <- FALSE
    v <- list(symbols = character(), values = double())
  } else {
    param_file <- if (is.null(base)) "" else check_path(base, "base")
    have_values <- TRUE
    v <- named_values(params, "params")
  }
  if (is_path(drivers)) {
    driver_file <- path.expand(drivers)
    have_drivers <- FALSE
    rows <- matrix(0, 0, 0)
  } else if (is.data.frame(drivers)) {
    driver_file <- "drivers"
    have_drivers <- TRUE
    rows <- driver_rows(drivers)
  } else {
    usage_error("drivers must be a driver file's name or a data frame")
  }
  s <- if (is.null(set)) list(symbols = character(), values = double()) else named_values(set, "set")
  r <- .deza_run(param_file, have_values, v$symbols, v$values, driver_file, have_drivers, rows,
                 run_times(times), s$symbols, s$values, check_symbols(hold, "hold"),
                 check_symbols(reset, "reset"), check_count(reset_every, "reset_every"),
                 check_count(repeat_drivers, "repeat_drivers"), check_symbols(keep, "keep"))
  if (nzchar(r$repair %||% "")) warning(r$repair, call. = FALSE)
  if (!is.null(r$error_kind)) {
    partial <- if (is.null(r$values)) NULL else deza_matrix(r)
    stop(deza_condition(r$error_kind, r$message, sys.call(), partial = partial,
                        end_time = r$end_time))
  }
  deza_matrix(r)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Sweeps -----------------------------------------------------------------------

#' The `dezarun` executable for deza_sweep: option dezadizoz.dezarun, then
#' the environment variable DEZA_DEZARUN, then `dezarun` on the PATH.
deza_dezarun <- function() {
  exe <- getOption("dezadizoz.dezarun", Sys.getenv("DEZA_DEZARUN", ""))
  if (!nzchar(exe)) exe <- Sys.which("dezarun")
  if (!nzchar(exe)) usage_error("dezarun not found: set options(dezadizoz.dezarun = PATH) or DEZA_DEZARUN")
  exe
}

#' A sweep's result folder: the long data frame of results.csv (run, time,
#' variable, value), with the plan (plan.csv) and the status (status.csv) as
#' attributes `plan` and `status`. results.csv and status.csv must still be
#' what the sweep's merge wrote (its record, results.json): a file that
#' differs is a file error naming it.
deza_results <- function(dir) {
  dir <- check_path(dir, "dir")
  present <- function(name) {
    f <- file.path(dir, name)
    if (!file.exists(f)) stop(deza_condition("file", paste0("Cannot read \"", f, "\": File not found")))
    f
  }
  read <- function(name, ...) {
    utils::read.csv(present(name), stringsAsFactors = FALSE, check.names = FALSE, comment.char = "#",
                    strip.white = TRUE, ...)
  }
  merged <- c("results.csv", "status.csv")
  for (name in merged) present(name)
  checked(.deza_check_results(dir, merged))
  results <- read("results.csv", colClasses = c("character", "numeric", "character", "numeric"))
  attr(results, "plan") <- read("plan.csv", colClasses = c(run = "character"))
  attr(results, "status") <- read("status.csv", colClasses = c(run = "character", status = "character",
                                                             message = "character"))
  results
}

# Numbers as text that reads back as the same double.
exact_text <- function(x) {
  if (is.numeric(x)) ifelse(is.na(x), "", sprintf("%.17g", x)) else ifelse(is.na(x), "", as.character(x))
}

write_plan <- function(plan, path) {
  if (!"run" %in% names(plan)) usage_error("plan: the data frame needs a 'run' column")
  quote <- function(s) ifelse(grepl("[,\"\r\n]", s), paste0("\"", gsub("\"", "\"\"", s, fixed = TRUE), "\""), s)
  cells <- vapply(plan, function(col) quote(exact_text(col)), character(nrow(plan)))
  if (is.null(dim(cells))) cells <- matrix(cells, nrow = nrow(plan))
  lines <- c(paste(quote(names(plan)), collapse = ","), apply(cells, 1L, paste, collapse = ","))
  writeLines(lines, path)
}

#' Runs a plan (a data frame with a `run` column, or a plan CSV file) through
#' `dezarun sweep` into the folder `out` and returns deza_results(out). The
#' executable is called with an argument vector, never through a shell. A
#' sweep in which runs failed returns its results with a warning; a refused
#' sweep raises a deza_usage_error with dezarun's message.
deza_sweep <- function(plan, params, drivers, out, times = list(start = 1, stop = 2, step = 1),
                       keep = NULL, hold = NULL, reset = NULL, reset_every = NULL,
                       repeat_drivers = NULL, jobs = NULL, engine = c("local", "slurm"),
                       full = FALSE, resume = FALSE, extra_args = character()) {
  engine <- match.arg(engine)
  out <- check_path(out, "out")
  drivers <- check_path(drivers, "drivers")
  if (is.data.frame(plan)) {
    # Driver files in a plan are relative to its folder: keep it beside `out`.
    plan_file <- tempfile("plan", fileext = ".csv")
    on.exit(unlink(plan_file), add = TRUE)
    if ("drivers" %in% names(plan)) {
      d <- plan$drivers
      plan$drivers <- ifelse(is.na(d) | !nzchar(d), d, normalizePath(d, mustWork = FALSE))
    }
    write_plan(plan, plan_file)
  } else {
    plan_file <- check_path(plan, "plan")
  }
  if (is_path(params)) {
    param_file <- path.expand(params)
  } else {
    param_file <- tempfile("base", fileext = ".par")
    on.exit(unlink(param_file), add = TRUE)
    deza_write_params(param_file, params)
  }
  t <- run_times(times)
  args <- c("sweep", plan_file, "--params", param_file, "--drivers", drivers, "--out", out,
            "--start", exact_text(t[1]), "--stop", exact_text(t[2]), "--step", exact_text(t[3]))
  if (!is.na(t[4])) args <- c(args, "--output-step", exact_text(t[4]))
  add_list <- function(flag, x, what) {
    x <- check_symbols(x, what)
    if (length(x)) args <<- c(args, flag, paste(x, collapse = ","))
  }
  add_list("--keep", keep, "keep")
  add_list("--hold", hold, "hold")
  add_list("--reset", reset, "reset")
  if (!is.na(n <- check_count(reset_every, "reset_every"))) args <- c(args, "--reset-every", n)
  if (!is.na(n <- check_count(repeat_drivers, "repeat_drivers"))) args <- c(args, "--repeat-drivers", n)
  if (!is.na(n <- check_count(jobs, "jobs"))) args <- c(args, "--jobs", n)
  if (engine != "local") args <- c(args, "--engine", engine)
  if (isTRUE(full)) args <- c(args, "--full")
  if (isTRUE(resume)) args <- c(args, "--resume")
  args <- c(args, "--no-progress", extra_args)

  err <- tempfile("sweep", fileext = ".err")
  on.exit(unlink(err), add = TRUE)
  # system2 pastes its arguments into a command line: each is quoted for the
  # shell so that no file name or symbol is ever read as shell syntax.
  status <- system2(deza_dezarun(), shQuote(args), stdout = FALSE, stderr = err)
  message_text <- paste(readLines(err, warn = FALSE), collapse = "\n")
  if (status == 2L) stop(deza_condition("usage", message_text, sys.call()))
  if (status != 0L && status != 1L) stop(deza_condition("run", message_text, sys.call()))
  if (status == 1L) warning(message_text, call. = FALSE)
  deza_results(out)
}
