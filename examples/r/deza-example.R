# The example run in R, plotted with deSolve's plot, and a fit of two
# parameters with optim on deza_run. From the repository root after the
# build:  R_LIBS=build/r Rscript examples/r/deza-example.R [FIGURE.png]
# It draws the figure into FIGURE.png (default deza-example-r.png here); the
# README's examples/r/deza-example.png was made with that name.
library(dezadizoz)
library(deSolve)

par_file <- "examples/deza.par"
drr_file <- "examples/deza.drr"
times <- list(start = 0, stop = 60000, step = 60, output_step = 600)

# The run: the same doubles as `dezarun ... --output` writes.
run <- deza_run(par_file, drr_file, times = times, keep = c("DOC1", "BC1", "PC1", "N1"))
print(summary(run))

# Observations: DOC1 and BC1 every 6000 s from a run with Kmc = 60 and
# q = 3e-5, the values the fit should find from the file's 40 and 2e-5.
truth <- deza_run(par_file, drr_file, times = times, keep = c("DOC1", "BC1"), set = c(Kmc = 60, q = 3e-5))
obs <- truth[truth[, "time"] %% 6000 == 0, ]

# Parameters read once; each cost is one run in memory. The search is on
# log scale: the two parameters differ by six orders of magnitude.
params <- deza_read_params(par_file)
drivers <- deza_read_drivers(drr_file)
cost <- function(logp) {
  m <- tryCatch(deza_run(params, drivers, times = times, keep = c("DOC1", "BC1"),
                         set = c(Kmc = exp(logp[[1]]), q = exp(logp[[2]]))),
                deza_run_error = function(e) NULL)
  if (is.null(m)) return(Inf)
  rows <- match(obs[, "time"], m[, "time"])
  sum(((m[rows, "DOC1"] - obs[, "DOC1"]) / 1)^2 + ((m[rows, "BC1"] - obs[, "BC1"]) / 1)^2)
}
start <- log(c(Kmc = 40, q = 2e-5))
fit <- optim(start, cost, control = list(reltol = 1e-12, maxit = 400))
estimate <- exp(fit$par)
cat(sprintf("fit: Kmc = %.4f, q = %.4g (cost %.3g after %d runs)\n",
            estimate[1], estimate[2], fit$value, fit$counts[["function"]]))
fitted <- deza_run(params, drivers, times = times, keep = c("DOC1", "BC1", "PC1", "N1"),
                   set = c(Kmc = estimate[[1]], q = estimate[[2]]))
before <- deza_run(params, drivers, times = times, keep = c("DOC1", "BC1", "PC1", "N1"))

args <- commandArgs(trailingOnly = TRUE)
figure <- if (length(args)) args[1] else "deza-example-r.png"
png(figure, width = 1000, height = 700, res = 110)
# deSolve's plot: one panel per series; the fitted run over the first guess,
# the observations as points in the panels they belong to.
plot(before, fitted, which = c("DOC1", "BC1", "PC1", "N1"), col = c("grey60", "black"), lty = c(2, 1),
     lwd = 2, mfrow = c(2, 2), xlab = "time (s)",
     ylab = paste0("(", attr(run, "units")[c("DOC1", "BC1", "PC1", "N1")], ")"),
     obs = as.data.frame(unclass(obs)[, c("time", "DOC1", "BC1")]), obspar = list(pch = 19, col = "red"))
dev.off()
