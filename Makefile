# The two everyday commands; both install what is missing first.
.PHONY: demo test build bench
demo:
	scripts/demo.sh
test:
	scripts/test.sh
build:
	scripts/install-deps.sh && scripts/build.sh
bench: build
	bench/run.sh
