# Two entry points: `make run` builds and runs the main job, `make test` builds and runs every
# test. Both install the Debian packages they need first.
# `make image KERNEL=path/to/kernel.elf [OUT=path] [VERSION="text"]` builds boot-image around a
# kernel proper of your own (scripts/image.sh and the README say what it asks of the kernel).
.PHONY: run test deps build clean image

run:
	bash scripts/run.sh

test:
	bash scripts/test.sh

deps:
	bash scripts/install-deps.sh

image: deps
	@bash scripts/image.sh "$(KERNEL)" $(if $(OUT),"$(OUT)")

build: deps
	bash scripts/build.sh

clean:
	rm -rf build/main build/fuzz build/fuzz-coverage build/clang-check build/sanitize
