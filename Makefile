# Set-up and everyday tasks. Every target installs what it needs first.
#   make demo    fit the bundled example and print the result
#   make test    run the test suite; ends with "N passed, N failed"
#   make check   R CMD check (without the manual)
#   make bench   benchmarks under bench/
#   make study   simulation study (long; inst/study/study.R)

R       ?= Rscript
LIB     ?= $(CURDIR)/.lib
export R_LIBS := $(LIB):$(R_LIBS)

.PHONY: deps install demo test check bench study clean

deps:
	@sh tools/deps.sh

install: deps
	@mkdir -p $(LIB)
	@R CMD INSTALL --no-multiarch -l $(LIB) . > $(LIB)/install.log 2>&1 || (cat $(LIB)/install.log; exit 1)

demo: install
	@$(R) inst/scripts/demo.R

test: install
	@$(R) tools/run-tests.R

check: deps
	@rm -rf /tmp/tovald-check && mkdir -p /tmp/tovald-check
	@R CMD build --no-build-vignettes . && mv TOVALD_*.tar.gz /tmp/tovald-check/
	@cd /tmp/tovald-check && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual TOVALD_*.tar.gz

bench: install
	@$(R) bench/run.R

study: install
	@$(R) inst/study/study.R

clean:
	@rm -rf $(LIB) src/*.o src/*/*.o src/*.so *.Rcheck
