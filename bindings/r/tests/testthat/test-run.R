# deza_run against dezarun's output files: the same 13-digit text in every
# column, the same failures with the same messages.

cases <- list(
  list(name = "example", times = list(0, 60000, 60, 600), args = character(), r = list()),
  list(name = "holds, resets and a set", times = list(0, 60000, 60, 1200),
       args = c("--hold", "DOC1", "--reset", "BC1,PC1", "--reset-every", "6000", "--set", "DOC1=3.5"),
       r = list(hold = "DOC1", reset = c("BC1", "PC1"), reset_every = 6000, set = c(DOC1 = 3.5))),
  list(name = "repeated drivers", times = list(0, 90000, 100, 1000),
       args = c("--repeat-drivers", "30000", "--set", "q=3e-5"),
       r = list(repeat_drivers = 30000, set = c(q = 3e-5))),
  list(name = "default times", times = list(), args = character(), r = list())
)

test_that("deza_run equals dezarun's output file, every series", {
  dir <- temp_folder()
  keep <- all_series()
  for (c in cases) {
    d <- run_dezarun(c(c("--params", example_par, "--drivers", example_drr), time_args_or_none(c$times), c$args), dir)
    expect_identical(d$status, 0L, label = c$name)
    times <- if (length(c$times)) setNames(c$times, c("start", "stop", "step", "output_step")) else list()
    m <- do.call(deza_run, c(list(example_par, example_drr, times = times, keep = keep), c$r))
    expect_equals_output_text(m, d$output)
  }
})

test_that("values and drivers given in memory give the same doubles as their files", {
  params <- deza_read_params(example_par)
  drivers <- deza_read_drivers(example_drr)
  times <- list(start = 0, stop = 30000, step = 60, output_step = 600)
  keep <- all_series()
  a <- deza_run(example_par, example_drr, times = times, keep = keep, set = c(Kmc = 55))
  b <- deza_run(params, drivers, times = times, keep = keep, set = c(Kmc = 55))
  expect_identical(a, b)
  # Named values over a base file, the same as --set.
  c <- deza_run(c(Kmc = 55), drivers, times = times, keep = keep, base = example_par)
  expect_identical(a, c)
})

test_that("the matrix is deSolve's, with units", {
  m <- deza_run(example_par, example_drr, times = list(0, 6000, 60, 600), keep = c("DOC1", "L", "CU1"))
  expect_s3_class(m, "deSolve")
  expect_identical(colnames(m), c("time", "DOC1", "L", "CU1"))
  syms <- deza_symbols()
  expect_identical(unname(attr(m, "units")[c("DOC1", "L", "CU1")]),
                   syms$units[match(c("DOC1", "L", "CU1"), syms$symbol)])
  skip_if_not_installed("deSolve")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(m))
  s <- summary(m)
  expect_identical(colnames(s), c("DOC1", "L", "CU1"))
})

test_that("a failing run raises dezarun's message and keeps the lines before", {
  dir <- temp_folder()
  # Ramps down to a driver that overflows the look-up's arithmetic.
  overflow <- file.path(dir, "overflow.drr")
  writeBin(charToRaw(paste0("Time x\r\nsecond x\r\n0 1e-3 10 20 5 1 0.5\r\n3000 1e-3 10 20 5 1 0.5\r\n",
                            "-6000 1e308 10 20 5 1 0.5\r\n-9000 -1e308 10 20 5 1 0.5\r\n")), overflow)
  d <- run_dezarun(c("--params", example_par, "--drivers", overflow, time_args(list(0, 12000, 60, 600))), dir)
  expect_identical(d$status, 1L)
  e <- tryCatch(deza_run(example_par, overflow, times = list(0, 12000, 60, 600), keep = all_series()),
                deza_error = function(e) e)
  expect_s3_class(e, "deza_run_error")
  expect_identical(conditionMessage(e), d$stderr[length(d$stderr)])
  expect_equals_output_text(e$partial, d$output)
})

test_that("usage and file errors carry dezarun's messages", {
  dir <- temp_folder()
  table <- list(
    list(args = c("--set", "nosuch=1"), r = list(set = c(nosuch = 1)), class = "deza_usage_error", prefix = "dezarun: "),
    list(args = c("--hold", "q"), r = list(hold = "q"), class = "deza_usage_error", prefix = "dezarun: "),
    list(args = c("--reset-every", "0"), r = list(reset_every = 0), class = "deza_usage_error", prefix = "dezarun: "),
    list(args = c("--stop", "0"), r = list(times = list(start = 1, stop = 0)), class = "deza_usage_error", prefix = ""),
    list(args = c("--step", "0"), r = list(times = list(start = 1, stop = 2, step = 0)), class = "deza_usage_error", prefix = ""),
    list(args = c("--drivers", file.path(dir, "missing.drr")), r = list(drivers = file.path(dir, "missing.drr")),
         class = "deza_file_error", prefix = ""),
    list(args = c("--params", file.path(dir, "missing.par")), r = list(params = file.path(dir, "missing.par")),
         class = "deza_file_error", prefix = "")
  )
  for (c in table) {
    # The case's own --params or --drivers comes last and wins.
    args <- c("--params", example_par, "--drivers", example_drr, c$args)
    d <- run_dezarun(args, dir)
    expect_true(d$status %in% c(1L, 2L))
    call <- modifyList(list(params = example_par, drivers = example_drr), c$r)
    e <- tryCatch(do.call(deza_run, call), deza_error = function(e) e)
    expect_s3_class(e, c$class)
    expect_identical(paste0(c$prefix, conditionMessage(e)), d$stderr[1], label = paste(c$args, collapse = " "))
  }
  expect_error(deza_run(example_par, example_drr, keep = "nosuch"), "unknown symbol 'nosuch'",
               class = "deza_usage_error")
  expect_error(deza_run(example_par, example_drr, set = c(q = NaN)), class = "deza_usage_error")
})

test_that("a repaired output step warns with dezarun's message", {
  dir <- temp_folder()
  d <- run_dezarun(c("--params", example_par, "--drivers", example_drr, time_args(list(0, 6000, 60, 7))), dir)
  expect_identical(d$status, 0L)
  expect_warning(m <- deza_run(example_par, example_drr, times = list(0, 6000, 60, 7), keep = all_series()),
                 d$stderr[1], fixed = TRUE)
  expect_equals_output_text(m, d$output)
})
