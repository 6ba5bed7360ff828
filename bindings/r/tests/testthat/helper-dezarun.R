# The built dezarun and the example files, given by ctest's environment.
library(dezadizoz)

dezarun <- Sys.getenv("DEZA_DEZARUN")
examples <- Sys.getenv("DEZA_EXAMPLES")
example_par <- file.path(examples, "deza.par")
example_drr <- file.path(examples, "deza.drr")

# Runs dezarun with `args` (and --output FILE) and returns the exit status,
# stderr's lines and the output file's name.
run_dezarun <- function(args, dir) {
  out <- file.path(dir, "run.out")
  err <- file.path(dir, "run.err")
  status <- system2(dezarun, shQuote(c(args, "--output", out, "--no-progress")), stdout = FALSE, stderr = err)
  list(status = status, stderr = readLines(err, warn = FALSE), output = out)
}

time_args <- function(t) {
  c("--start", t[[1]], "--stop", t[[2]], "--step", t[[3]], if (length(t) > 3) c("--output-step", t[[4]]))
}

# The output file's data lines as text fields, with the symbols of its
# columns (time, drivers, states, processes), as the file holds them.
output_text <- function(path) {
  lines <- readLines(path, warn = FALSE)[-(1:2)]
  lines <- lines[nzchar(trimws(lines))]
  fields <- strsplit(trimws(lines), "[ \t]+")
  m <- do.call(rbind, fields)
  syms <- deza_symbols()
  colnames(m) <- c("time", syms$symbol[syms$kind == "driver"], syms$symbol[syms$kind == "state"],
                   syms$symbol[syms$kind == "process"])[seq_len(ncol(m))]
  m
}

# A value as the output file writes it: 13 significant digits, at least
# three exponent digits.
sci13 <- function(x) {
  s <- sprintf("%.12E", x)
  sub("E([+-])([0-9])([0-9])$", "E\\10\\2\\3", s)
}

# Every kept column of `m` has the file's text, and the times are the file's.
expect_equals_output_text <- function(m, path) {
  text <- output_text(path)
  expect_equal(nrow(m), nrow(text))
  expect_identical(as.numeric(text[, "time"]), unname(m[, "time"]))
  for (s in setdiff(colnames(m), "time")) {
    expect_identical(sci13(unname(m[, s])), unname(text[, s]), label = s)
  }
}

all_series <- function() {
  syms <- deza_symbols()
  syms$symbol[syms$kind != "parameter"]
}

time_args_or_none <- function(t) if (length(t)) time_args(t) else character()

# A fresh folder in the session's temporary folder (removed with it).
temp_folder <- function() {
  d <- tempfile("deza")
  dir.create(d)
  d
}
