#!/bin/sh
# Installs what the package needs to build, test and run its demo, on a Debian
# machine where we are root: Debian's packages first, CRAN for anything apt
# cannot provide. Does nothing when everything is present.
set -e
# Packages to build and test the package; extra ones (e.g. for the benchmarks)
# are given as arguments.
need_r_pkgs="Rcpp RcppArmadillo testthat splines2 cli $*"

missing() {
  command -v Rscript >/dev/null 2>&1 || { echo "$need_r_pkgs"; return; }
  Rscript -e 'p <- commandArgs(TRUE); cat(p[!vapply(p, requireNamespace, NA, quietly = TRUE)])' $need_r_pkgs
}

todo=$(missing)
command -v R >/dev/null 2>&1 && R CMD config CXX >/dev/null 2>&1 || todo="base $todo"
[ -z "$todo" ] && exit 0

if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  debs="r-base-dev"
  for p in $todo; do
    case $p in
      base) ;;
      *) debs="$debs r-cran-$(echo "$p" | tr 'A-Z' 'a-z')" ;;
    esac
  done
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null 2>&1 || true
  for d in $debs; do
    apt-get install -y -qq --no-install-recommends "$d" >/dev/null 2>&1 || echo "deps: apt could not install $d"
  done
fi

todo=$(missing)
if [ -n "$todo" ]; then
  echo "deps: installing from CRAN: $todo"
  Rscript -e 'install.packages(commandArgs(TRUE), repos = "https://cloud.r-project.org")' $todo
fi
todo=$(missing)
[ -z "$todo" ] || { echo "deps: still missing: $todo" >&2; exit 1; }
