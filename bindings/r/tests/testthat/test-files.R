# The readers and the writer: round trips through the model's own file layer.

test_that("a parameter file reads back as written", {
  dir <- temp_folder()
  p <- deza_read_params(example_par)
  syms <- deza_symbols()
  expect_identical(p$symbol, syms$symbol[syms$kind %in% c("state", "parameter")])
  # The start-up values, not what the last run left in the model's tables.
  deza_run(example_par, example_drr, times = list(0, 6000, 60, 600))
  expect_identical(deza_symbols(), syms)
  f <- file.path(dir, "same.par")
  deza_write_params(f, p)
  expect_identical(deza_read_params(f), p)
  # Changed values over a base file; every other value stays the base's. The
  # file holds 15 significant digits: values that have no more read back.
  g <- file.path(dir, "changed.par")
  deza_write_params(g, c(Kmc = 61.25, DOC1 = 0.333333333333333), base = example_par)
  q <- deza_read_params(g)
  expect_identical(q$value[q$symbol == "Kmc"], 61.25)
  expect_identical(q$value[q$symbol == "DOC1"], 0.333333333333333)
  rest <- !q$symbol %in% c("Kmc", "DOC1")
  expect_identical(q$value[rest], p$value[rest])
  # A run of the written file is a run of the values.
  t <- list(0, 6000, 60, 600)
  expect_identical(deza_run(g, example_drr, times = t), deza_run(example_par, example_drr, times = t,
                                                               set = c(Kmc = 61.25, DOC1 = 0.333333333333333)))
})

test_that("the parameter writer refuses what it must not do", {
  dir <- temp_folder()
  f <- file.path(dir, "base.par")
  file.copy(example_par, f)
  before <- readBin(f, "raw", file.size(f))
  expect_error(deza_write_params(f, c(q = 1), base = f), "base file", class = "deza_usage_error")
  link <- file.path(dir, "link.par")
  file.symlink(f, link)
  expect_error(deza_write_params(link, c(q = 1), base = f), class = "deza_usage_error")
  expect_identical(readBin(f, "raw", file.size(f)), before)
  expect_error(deza_write_params(file.path(dir, "x.par"), c(nosuch = 1)), "nosuch", class = "deza_usage_error")
  expect_error(deza_read_params(file.path(dir, "missing.par")), class = "deza_file_error")
  expect_error(deza_read_params(example_drr), class = "deza_file_error")
})

test_that("a driver file reads as the run reads it", {
  dir <- temp_folder()
  d <- deza_read_drivers(example_drr)
  syms <- deza_symbols()
  expect_identical(names(d), c("time", syms$symbol[syms$kind == "driver"]))
  expect_true(any(d$time < 0))  # ramps keep their sign
  expect_identical(d$time[1:2], c(0, -20000))
  bad <- file.path(dir, "bad.drr")
  writeLines(c("Time x", "second x", "0 1 2 x"), bad)
  expect_error(deza_read_drivers(bad), "bad.drr", class = "deza_file_error")
  expect_error(deza_read_drivers(file.path(dir, "missing.drr")), class = "deza_file_error")
  # A driver table with a column missing is refused before a run.
  expect_error(deza_run(example_par, d[-2], times = list(0, 600, 60)), class = "deza_usage_error")
})

test_that("an output file reads as its window reads it, a cut last line left out", {
  dir <- temp_folder()
  d <- run_dezarun(c("--params", example_par, "--drivers", example_drr, time_args(list(0, 6000, 60, 600))), dir)
  m <- deza_read_output(d$output)
  expect_s3_class(m, "deSolve")
  expect_equals_output_text(m, d$output)
  syms <- deza_symbols()
  expect_identical(colnames(m), c("time", syms$symbol[syms$kind == "driver"], syms$symbol[syms$kind == "state"],
                                  syms$symbol[syms$kind == "process"])[seq_len(ncol(m))])
  cut <- file.path(dir, "cut.out")
  bytes <- readBin(d$output, "raw", file.size(d$output))
  writeBin(bytes[seq_len(length(bytes) - 40)], cut)
  expect_warning(c <- deza_read_output(cut), "incomplete")
  expect_identical(nrow(c), nrow(m) - 1L)
  expect_true(attr(c, "incomplete"))
})
