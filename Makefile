# Two entry points: `make run` builds and runs the main job, `make test` builds and runs every
# test. Both install the Debian packages they need first.
.PHONY: run test deps build clean

run:
	bash scripts/run.sh

test:
	bash scripts/test.sh

deps:
	bash scripts/install-deps.sh

build: deps
	bash scripts/build.sh

clean:
	rm -rf build/main build/fuzz build/clang-check
