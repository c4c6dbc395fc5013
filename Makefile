# The commands a newcomer types: `make demo`, `make test`, `make run`.
# Each installs what is missing first (Debian 12 packages), then builds.

BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)
# WERROR=1 (what CI sets) turns every compiler warning into an error.
WERROR     ?= 0
WARNINGS   := -DCMAKE_COMPILE_WARNING_AS_ERROR=$(if $(filter 1,$(WERROR)),ON,OFF)

# Build tools, the host's libraries, and the real tools the tests make file
# systems and sample files with. Besides what the program links, the window
# loads Qt plugins at run time: SVG for the logo and symbolic icons
# (libqt6svg6), JPEG/GIF from qtbase, TIFF/WebP (qt6-image-formats-plugins),
# the FFmpeg media backend (in libqt6multimedia6), and Qt's own Korean
# dialog texts (qt6-translations-l10n). Packaging renders the icon's PNG sizes
# (librsvg2-bin), builds the .deb (dpkg-dev for its Depends line) and checks
# it with the desktop-entry and AppStream validators and man.
PACKAGES := cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev \
	clang libclang-rt-14-dev \
	dosfstools mtools exfatprogs exfat-fuse ntfs-3g fusefat fdisk gdisk util-linux attr zip unzip p7zip-full \
	imagemagick libimage-exiftool-perl ffmpeg libjpeg-turbo-progs \
	qt6-base-dev qt6-pdf-dev qt6-multimedia-dev qt6-image-formats-plugins libqt6svg6 qt6-translations-l10n \
	libudev-dev libblkid-dev zlib1g-dev \
	dbus xvfb xauth fonts-noto-cjk adwaita-icon-theme \
	librsvg2-bin dpkg-dev desktop-file-utils appstream man-db

# Only `make bench` needs these: the peers it is measured against (PhotoRec
# from testdisk, The Sleuth Kit), GNU time, and Python for the image maker
# and the report.
BENCH_PACKAGES := testdisk sleuthkit time python3

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Where `make install` puts the program: PREFIX inside DESTDIR (for a staged
# install, DESTDIR=/tmp/stage).
PREFIX  ?= /usr/local
DESTDIR ?=

.PHONY: all deps configure build sanitize test fuzz demo run bench clean package install

all: build

# Installs the packages of $(1) that are not installed yet.
define install_missing
	@missing=$$(dpkg-query -W -f='$${Package} $${Status}\n' $(1) 2>/dev/null \
		| awk '$$NF == "installed" { print $$1 }' | sort > .deps-present; \
		for p in $(1); do grep -qx "$$p" .deps-present || echo $$p; done); \
	rm -f .deps-present; \
	if [ -n "$$missing" ]; then \
		echo "Installing: $$missing"; \
		$(SUDO) apt-get update -qq && \
		DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing >/dev/null; \
	fi
endef

deps:
	$(call install_missing,$(PACKAGES))

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(WARNINGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The engine's tests run twice: as built, and under AddressSanitizer and
# UndefinedBehaviorSanitizer, which turn any out-of-bounds read on hostile
# disk content into a failure.
test: build sanitize
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(BUILD)-sanitize && ctest --output-on-failure -j $(JOBS)
	tools/fuzz/run.sh $(FUZZ_SHORT)

# A short fuzz run is part of `make test`; `make fuzz` runs each target for
# FUZZ_SECONDS, building on the corpora kept in build-fuzz/.
FUZZ_SHORT   ?= 10
FUZZ_SECONDS ?= 1800
fuzz: deps
	tools/fuzz/run.sh $(FUZZ_SECONDS)

sanitize: deps
	@cmake -S . -B $(BUILD)-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_APP=OFF $(WARNINGS) >/dev/null
	@cmake --build $(BUILD)-sanitize -j $(JOBS)

# The Debian package, quorvik_VERSION_ARCH.deb in $(BUILD); install it with
# `apt install ./$(BUILD)/quorvik_*.deb`, which brings what it depends on.
package: build
	cd $(BUILD) && cpack -G DEB

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

demo: build
	tools/demo/run.sh $(BUILD)/app/quorvik

run: build
	$(BUILD)/app/quorvik

# The benchmark suite against the peers, on images it makes and keeps in
# QV_BENCH_CACHE (see tools/bench/run.sh for the knobs); writes
# docs/performance.md. Release build in its own folder.
bench: deps
	$(call install_missing,$(BENCH_PACKAGES))
	@cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build-release -j $(JOBS) --target scan_bench quorvik
	tools/bench/run.sh build-release

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize build-release build-fuzz demo-card.img demo-recovered
