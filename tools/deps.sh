#!/bin/sh
# Installs what the package needs, on a Debian machine where we are root:
# Debian's packages first (r-cran-NAME, after one apt-get update), then the
# repositories R itself is configured with (getOption("repos")) for anything
# apt cannot provide. Quick and silent when everything is present.
#
#   sh tools/deps.sh                  what DESCRIPTION needs (Depends, Imports,
#                                     LinkingTo) and testthat for the tests
#   sh tools/deps.sh roxygen2 pandoc  the same and more; "pandoc" and "qpdf"
#                                     are programs, every other name an R package
set -e
cd "$(dirname "$0")/.."

say() { echo "deps: $*"; }

extra_r=""
extra_sys=""
for a in "$@"; do
  case $a in
    pandoc|qpdf) extra_sys="$extra_sys $a" ;;
    *) extra_r="$extra_r $a" ;;
  esac
done

log=$(mktemp)
trap 'rm -f "$log"' EXIT

can_apt() { command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; }
updated=no
apt_install() {
  export DEBIAN_FRONTEND=noninteractive
  if [ $updated = no ]; then
    say "apt-get update"
    apt-get update -qq >"$log" 2>&1 || { sed 's/^/  apt: /' "$log"; say "apt-get update failed; using the package lists at hand"; }
    updated=yes
  fi
  say "installing $1 (apt)"
  apt-get install -y -qq --no-install-recommends "$1" >"$log" 2>&1 ||
    { sed 's/^/  apt: /' "$log"; say "apt could not install $1"; return 1; }
}

have_r() { command -v Rscript >/dev/null 2>&1 && R CMD config CXX >/dev/null 2>&1; }

if ! have_r; then
  can_apt || { say "R with a C++ compiler is needed (Debian: r-base-dev) and apt is not usable here" >&2; exit 1; }
  apt_install r-base-dev || true
  have_r || { say "R could not be installed" >&2; exit 1; }
fi

# The R packages that do not load (those DESCRIPTION names, R's base
# packages left out, testthat and the extra ones), then the missing programs.
missing() {
  Rscript -e 'd <- read.dcf("DESCRIPTION", fields = c("Depends", "Imports", "LinkingTo"))
    p <- trimws(sub("[(].*", "", unlist(strsplit(d[!is.na(d)], ","))))
    # TOVALDengine, the companion package in engine/, is built by the Makefile
    p <- unique(c(setdiff(p[nzchar(p)], c("R", "TOVALDengine", rownames(utils::installed.packages(priority = "base")))),
                  "testthat", commandArgs(TRUE)))
    cat(p[!vapply(p, requireNamespace, NA, quietly = TRUE)])' $extra_r
  for t in $extra_sys; do command -v "$t" >/dev/null 2>&1 || printf ' %s' "$t"; done
}
is_sys() { case " $extra_sys " in *" $1 "*) return 0 ;; esac; return 1; }

todo=$(missing)
[ -z "$(echo $todo)" ] && exit 0

if can_apt; then
  for p in $todo; do
    if is_sys "$p"; then deb=$p; else deb=r-cran-$(echo "$p" | tr 'A-Z' 'a-z'); fi
    apt_install "$deb" || true
  done
  todo=$(missing)
fi

# R packages apt could not provide: from the repositories R is configured with
r_todo=""
for p in $todo; do is_sys "$p" || r_todo="$r_todo $p"; done
if [ -n "$r_todo" ]; then
  Rscript -e '
    repos <- getOption("repos")
    repos <- repos[!is.na(repos) & nzchar(repos) & repos != "@CRAN@"]
    if (!length(repos)) {
      message("deps: R has no package repository configured (getOption(\"repos\") is unset or \"@CRAN@\"),\n",
              "deps: so these cannot be installed: ", paste(commandArgs(TRUE), collapse = " "), "\n",
              "deps: set options(repos = ...) in ~/.Rprofile or R_HOME/etc/Rprofile.site, or install them by hand")
      quit(status = 1L)
    }
    for (p in commandArgs(TRUE)) {
      cat(sprintf("deps: installing %s from %s\n", p, paste(repos, collapse = ", ")))
      utils::install.packages(p, repos = repos, quiet = TRUE)
    }' $r_todo || true
fi

todo=$(missing)
if [ -n "$(echo $todo)" ]; then
  say "still missing: $(echo $todo)" >&2
  exit 1
fi
