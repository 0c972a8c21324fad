# Two commands for a newcomer: `make run` and `make test`.
BUILD_DIR ?= build
RUN_DIR   ?= run
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)

# Debian packages the build, the tests and the running browser need (the tracker lists of
# webext-ublock-origin-firefox are the real-world rules of the matcher's tests and benchmarks;
# the FTP server and the two proxies are real peers the tests start on loopback; curl is the
# benchmarks' yardstick; libre2-dev is the linear-time engine that decides rule patterns whose
# backtracking match runs out of its limit; zlib1g-dev lets the tests' server send gzip; dosfstools
# and fusefat give the settings file tests a folder where hard links fail; xvfb and xdotool run the
# real browser in bench_cookies).
PACKAGES = cmake make g++ pkg-config \
           qtbase5-dev qtbase5-dev-tools libqt5webkit5-dev \
           libgeoip-dev geoip-database libre2-dev libpsl-dev publicsuffix zlib1g-dev \
           openssl curl \
           webext-ublock-origin-firefox \
           python3-pyftpdlib tinyproxy microsocks iputils-ping \
           dosfstools fusefat xvfb xdotool

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# The AddressSanitizer + UndefinedBehaviorSanitizer build and suite, in a build folder of its own.
# Slow: run it with SANITIZE_JOBS (default 4) tests at a time. UBSan goes on after a report and
# prints its stack; leaks are not looked for (Debian's Qt and WebKit keep much until exit).
SANITIZE_DIR  ?= build-sanitize
SANITIZE_JOBS ?= 4
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=0 \
               UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=0:suppressions=$(CURDIR)/tests/sanitize.supp \
               QTEST_FUNCTION_TIMEOUT=900000

.PHONY: run test build deps configure clean test-sanitize build-sanitize

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi

configure: deps
	cmake -S . -B $(BUILD_DIR)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The browser reads config.ini, useragents.txt and ./GeoIP.dat from its working directory.
run: build
	mkdir -p $(RUN_DIR)
	@[ -e $(RUN_DIR)/useragents.txt ] || [ ! -e useragents.txt ] || cp useragents.txt $(RUN_DIR)/useragents.txt
	@[ -e $(RUN_DIR)/GeoIP.dat ] || ln -s /usr/share/GeoIP/GeoIP.dat $(RUN_DIR)/GeoIP.dat
	cd $(RUN_DIR) && ../$(BUILD_DIR)/brindlewick

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

build-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -DBRINDLEWICK_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)

# Every test's whole output, the sanitizers' reports among it, goes to $(SANITIZE_DIR)/sanitize.log;
# a report fails the target even where its test passed.
test-sanitize: build-sanitize
	cd $(SANITIZE_DIR) && $(SANITIZE_ENV) ctest -V -j $(SANITIZE_JOBS) --timeout 900 > sanitize.log 2>&1; \
	  status=$$?; grep -E '^[0-9]+% tests passed|tests failed' sanitize.log; \
	  reports=$$(grep -cE 'runtime error|ERROR: AddressSanitizer|ERROR: LeakSanitizer' sanitize.log); \
	  echo "sanitizer reports: $$reports (in $(SANITIZE_DIR)/sanitize.log)"; \
	  [ $$status = 0 ] && [ $$reports = 0 ]

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
