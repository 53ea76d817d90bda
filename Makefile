# Set-up and everyday tasks. Every target installs what it needs first.
#   make demo    fit the bundled example and print the result
#   make test    run the test suite; ends with "N passed, N failed"
#   make check   help pages current, then R CMD check --as-cran (without the
#                manual and the checks that need the network) of the built
#                package, vignette included, and of engine/
#   make docs    regenerate man/ and NAMESPACE from the roxygen comments in R/
#   make docs-check  fail when the committed help pages are out of date
#   make figure  the README's figure, man/figures/tovald-demo.png
#   make bench   benchmarks under bench/
#   make study   simulation study (long; inst/study/study.R)
#   make campaign           malformed-input campaign over the 24 routines
#   make campaign-fast      the same in its fast mode (CI)
#   make campaign-valgrind  fast campaign and test suite under valgrind memcheck
#   make campaign-asan      fast campaign and test suite built with ASan/UBSan

R       ?= Rscript
LIB     ?= $(CURDIR)/.lib
export R_LIBS := $(LIB):$(R_LIBS)


.PHONY: deps install-engine install demo test check docs docs-check figure bench study clean campaign campaign-fast campaign-valgrind \
	test-valgrind install-asan campaign-asan test-asan

deps:
	@sh tools/deps.sh

# The companion package engine/ (TOVALDengine: the fit's compiled kernel and
# the model's formulas in a header) is installed first: TOVALD imports it
# and includes its header through LinkingTo.
install-engine: deps
	@mkdir -p $(LIB)
	@R CMD INSTALL --no-multiarch --preclean -l $(LIB) engine > $(LIB)/install-engine.log 2>&1 || \
	  (cat $(LIB)/install-engine.log; exit 1)

install: install-engine
	@test -d $(LIB)/TOVALD || echo "building TOVALD into $(LIB) (compiling the C++ code the first time takes a minute)"
	@R CMD INSTALL --no-multiarch -l $(LIB) . > $(LIB)/install.log 2>&1 || (cat $(LIB)/install.log; exit 1)

demo: install
	@$(R) inst/scripts/demo.R

test: install
	@sh tools/deps.sh codetools
	@$(R) tools/run-tests.R

CHECK_DIR ?= $(CURDIR)/.check
# CRAN's checks, those that ask CRAN's servers aside
CHECK_ENV = _R_CHECK_CRAN_INCOMING_REMOTE_=false
CHECK_ARGS = --as-cran --no-manual

# the vignette is built by R CMD build (knitr, rmarkdown, pandoc) and checked;
# qpdf checks the size of its PDFs (none today), as --as-cran does
check: install-engine docs-check
	@sh tools/deps.sh knitr rmarkdown pandoc qpdf
	@rm -rf $(CHECK_DIR) && mkdir -p $(CHECK_DIR)
	@R CMD build . && mv TOVALD_*.tar.gz $(CHECK_DIR)/
	@cd $(CHECK_DIR) && $(CHECK_ENV) _R_CHECK_FORCE_SUGGESTS_=false R CMD check $(CHECK_ARGS) TOVALD_*.tar.gz
	@cd $(CHECK_DIR) && R CMD build $(CURDIR)/engine > build-engine.log 2>&1 && \
	  $(CHECK_ENV) R CMD check $(CHECK_ARGS) TOVALDengine_*.tar.gz

docs:
	@sh tools/deps.sh roxygen2
	@$(R) tools/docs.R

docs-check:
	@sh tools/deps.sh roxygen2
	@$(R) tools/docs.R --check

# the README's figure (the demo writes it; only its last line is shown)
figure: install
	@TOVALD_DEMO_PNG=man/figures/tovald-demo.png $(R) inst/scripts/demo.R | tail -n 1

bench: install
	@sh tools/deps.sh bench lme4
	@$(R) bench/run.R

study: install
	@$(R) inst/study/study.R

# ---------------------------------------------------------------------------
# Malformed-input campaign (tests/campaign/). CAMPAIGN_ARGS adds options, e.g.
#   make campaign CAMPAIGN_ARGS="--routines Q1,Q2 --log /tmp/campaign.tsv"
CAMPAIGN      = tests/campaign/campaign.R
CAMPAIGN_ARGS ?=

campaign: install
	@Rscript --vanilla $(CAMPAIGN) $(CAMPAIGN_ARGS)

campaign-fast: install
	@Rscript --vanilla $(CAMPAIGN) --fast $(CAMPAIGN_ARGS)

# valgrind memcheck: invalid reads and writes, uses of uninitialised values
# and definitely lost blocks are errors; the run fails on any of them.
# The calls run in the R process itself (--inprocess), which valgrind watches.
VALGRIND_LOG  = $(CURDIR)/.valgrind
VALGRIND      = valgrind --error-exitcode=42 --leak-check=full --show-leak-kinds=definite \
	--errors-for-leak-kinds=definite --suppressions=$(CURDIR)/tests/campaign/valgrind.supp \
	--num-callers=30

campaign-valgrind: install
	@rm -rf $(VALGRIND_LOG) && mkdir -p $(VALGRIND_LOG)
	@echo "campaign under valgrind (log: $(VALGRIND_LOG)/campaign.log)"
	@R --vanilla --slave -d "$(VALGRIND) --log-file=$(VALGRIND_LOG)/campaign.log" \
	  -f $(CAMPAIGN) --args --fast --inprocess --valgrind $(CAMPAIGN_ARGS) \
	  || { tail -n 40 $(VALGRIND_LOG)/campaign.log; exit 1; }
	@grep "ERROR SUMMARY" $(VALGRIND_LOG)/campaign.log
	@$(MAKE) --no-print-directory test-valgrind

test-valgrind: install
	@mkdir -p $(VALGRIND_LOG)
	@echo "test suite under valgrind (log: $(VALGRIND_LOG)/tests.log)"
	@R --vanilla --slave -d "$(VALGRIND) --log-file=$(VALGRIND_LOG)/tests.log" -f tools/run-tests.R \
	  || { tail -n 40 $(VALGRIND_LOG)/tests.log; exit 1; }
	@grep "ERROR SUMMARY" $(VALGRIND_LOG)/tests.log

# ASan/UBSan: the package is built from a copy of the sources into its own
# library with the flags of tests/campaign/Makevars.asan; R, which is not
# built with the sanitizers, runs with the runtime preloaded, also during the
# installs (TOVALD's lazy loading and both test loads load sanitized code, and
# the runtime must come first in the library list). R itself leaks, so leak
# detection is off. Any report ends the run and fails the target.
ASAN_LIB   = $(CURDIR)/.lib-asan
ASAN_BUILD = $(CURDIR)/.build-asan
ASAN_LOG   = $(CURDIR)/.asan
LIBASAN    = $(shell $$(R CMD config CXX 2>/dev/null | cut -d' ' -f1) -print-file-name=libasan.so 2>/dev/null)
SAN_INSTALL = LD_PRELOAD=$(LIBASAN) ASAN_OPTIONS=detect_leaks=0 \
	R_MAKEVARS_USER=$(CURDIR)/tests/campaign/Makevars.asan
SAN_ENV    = LD_PRELOAD=$(LIBASAN) R_LIBS=$(ASAN_LIB):$(R_LIBS) \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:log_path=$(ASAN_LOG)/asan \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(ASAN_LOG)/ubsan

install-asan: deps
	@rm -rf $(ASAN_BUILD) $(ASAN_LIB) && mkdir -p $(ASAN_BUILD)/TOVALD $(ASAN_LIB)
	@tar cf - --exclude='*.o' --exclude='*.so' engine | tar xf - -C $(ASAN_BUILD)
	@$(SAN_INSTALL) R CMD INSTALL --no-multiarch -l $(ASAN_LIB) \
	  $(ASAN_BUILD)/engine > $(ASAN_LIB)/install-engine.log 2>&1 || (cat $(ASAN_LIB)/install-engine.log; exit 1)
	@tar cf - --exclude='*.o' --exclude='*.so' DESCRIPTION NAMESPACE R src man inst data | tar xf - -C $(ASAN_BUILD)/TOVALD
	@$(SAN_INSTALL) R CMD INSTALL --no-multiarch -l $(ASAN_LIB) \
	  $(ASAN_BUILD)/TOVALD > $(ASAN_LIB)/install.log 2>&1 || (cat $(ASAN_LIB)/install.log; exit 1)
	@grep -q fsanitize $(ASAN_LIB)/install.log || { echo "install-asan: the sanitizer flags were not used"; exit 1; }

campaign-asan: install-asan
	@rm -rf $(ASAN_LOG) && mkdir -p $(ASAN_LOG)
	@echo "campaign with ASan/UBSan (reports: $(ASAN_LOG))"
	@$(SAN_ENV) Rscript --vanilla $(CAMPAIGN) --fast --inprocess --lib $(ASAN_LIB) $(CAMPAIGN_ARGS) \
	  || { cat $(ASAN_LOG)/* 2>/dev/null | head -n 60; exit 1; }
	@$(MAKE) --no-print-directory test-asan-run

test-asan: install-asan
	@rm -rf $(ASAN_LOG) && mkdir -p $(ASAN_LOG)
	@$(MAKE) --no-print-directory test-asan-run

test-asan-run:
	@mkdir -p $(ASAN_LOG)
	@echo "test suite with ASan/UBSan (reports: $(ASAN_LOG))"
	@$(SAN_ENV) Rscript --vanilla tools/run-tests.R || { cat $(ASAN_LOG)/* 2>/dev/null | head -n 60; exit 1; }
	@if ls $(ASAN_LOG)/* >/dev/null 2>&1; then cat $(ASAN_LOG)/* | head -n 60; exit 1; fi
	@echo "sanitizers: 0 reports"

clean:
	@rm -rf $(LIB) $(ASAN_LIB) $(ASAN_BUILD) $(ASAN_LOG) $(VALGRIND_LOG) src/*.o src/*/*.o src/*.so *.Rcheck $(CURDIR)/.check
