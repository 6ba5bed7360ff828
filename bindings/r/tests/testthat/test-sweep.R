# A sweep through dezarun: its results are deza_run's doubles.

test_that("deza_sweep returns the sweep's results, equal to deza_run", {
  dir <- temp_folder()
  plan <- data.frame(run = c("base", "kmc", "third"), Kmc = c(NA, 61.5, 1 / 3), stringsAsFactors = FALSE)
  times <- list(start = 0, stop = 6000, step = 60, output_step = 600)
  r <- deza_sweep(plan, example_par, example_drr, out = file.path(dir, "sweep"), times = times,
                  keep = c("DOC1", "L"), jobs = 1)
  expect_identical(names(r), c("run", "time", "variable", "value"))
  expect_identical(attr(r, "status")$status, c("ok", "ok", "ok"))
  expect_identical(attr(r, "plan")$run, plan$run)
  for (k in seq_len(nrow(plan))) {
    set <- if (is.na(plan$Kmc[k])) NULL else c(Kmc = plan$Kmc[k])
    m <- deza_run(example_par, example_drr, times = times, keep = c("DOC1", "L"), set = set)
    for (v in c("DOC1", "L")) {
      rows <- r$run == plan$run[k] & r$variable == v
      expect_identical(r$time[rows], unname(m[, "time"]))
      expect_identical(r$value[rows], unname(m[, v]), label = paste(plan$run[k], v))
    }
  }
  # A run that fails is recorded with deza_run's message; the others go on.
  overflow <- file.path(dir, "overflow.drr")
  writeBin(charToRaw(paste0("Time x\r\nsecond x\r\n0 1e-3 10 20 5 1 0.5\r\n3000 1e-3 10 20 5 1 0.5\r\n",
                            "-6000 1e308 10 20 5 1 0.5\r\n-9000 -1e308 10 20 5 1 0.5\r\n")), overflow)
  plan2 <- data.frame(run = c("ok", "bad"), drivers = c(NA, overflow), stop = c(NA, 12000))
  expect_warning(r2 <- deza_sweep(plan2, example_par, example_drr, out = file.path(dir, "sweep2"), times = times,
                                  keep = "DOC1", jobs = 1), "1")
  status <- attr(r2, "status")
  expect_identical(status$status, c("ok", "failed"))
  e <- tryCatch(deza_run(example_par, overflow, times = modifyList(times, list(stop = 12000)), keep = "DOC1"),
                deza_error = function(e) e)
  expect_identical(status$message[2], conditionMessage(e))
  expect_identical(unique(r2$run), "ok")

  # Refused: the folder already holds a sweep.
  expect_error(deza_sweep(plan, example_par, example_drr, out = file.path(dir, "sweep"), times = times),
               class = "deza_usage_error")
})

test_that("deza_results refuses a merged file that is no longer what the merge wrote", {
  dir <- temp_folder()
  out <- file.path(dir, "sweep")
  deza_sweep(data.frame(run = c("a", "b"), Kmc = c(40, 60)), example_par, example_drr, out = out,
             times = list(start = 0, stop = 6000, step = 60), keep = "DOC1", jobs = 1)
  for (name in c("results.csv", "status.csv")) {
    path <- file.path(out, name)
    pristine <- readBin(path, "raw", file.size(path))
    # Its first digit (the header has none) one up.
    spoiled <- pristine
    at <- which(spoiled >= as.raw(0x30) & spoiled <= as.raw(0x38))[1]
    spoiled[at] <- as.raw(as.integer(spoiled[at]) + 1L)
    writeBin(spoiled, path)
    expect_error(deza_results(out), paste0(path, " has changed"), fixed = TRUE, class = "deza_file_error")
    writeBin(pristine, path)
    expect_identical(attr(deza_results(out), "status")$status, c("ok", "ok"))
  }
  # A folder merged before the merge kept a record is read as before.
  file.remove(file.path(out, "results.json"))
  expect_identical(unique(deza_results(out)$run), c("a", "b"))
})
