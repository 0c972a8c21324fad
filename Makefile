# Two commands for a newcomer: `make run` and `make test`.
BUILD_DIR ?= build
RUN_DIR   ?= run
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)

# Debian packages the build, the tests and the running browser need (the tracker lists of
# webext-ublock-origin-firefox are the real-world rules of the matcher's tests and benchmarks;
# the FTP server and the two proxies are real peers the tests start on loopback; curl is the
# benchmarks' yardstick; libre2-dev is the linear-time engine that decides rule patterns whose
# backtracking match runs out of its limit; dosfstools and fusefat give the settings file tests a
# folder where hard links fail; xvfb and xdotool run the real browser in bench_cookies).
PACKAGES = cmake make g++ pkg-config \
           qtbase5-dev qtbase5-dev-tools libqt5webkit5-dev \
           libgeoip-dev geoip-database libre2-dev libpsl-dev publicsuffix \
           openssl curl \
           webext-ublock-origin-firefox \
           python3-pyftpdlib tinyproxy microsocks iputils-ping \
           dosfstools fusefat xvfb xdotool

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: run test build deps configure clean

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

clean:
	rm -rf $(BUILD_DIR)
