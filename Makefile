# The two everyday commands; both install what is missing first.
.PHONY: demo test build bench fuzz
demo:
	scripts/demo.sh
test:
	scripts/test.sh
build:
	scripts/install-deps.sh && scripts/build.sh
# The benchmarks' own packages come first: key_latency is built only when its libraries are there.
bench:
	scripts/install-deps.sh --bench && scripts/build.sh
	bench/run.sh
# Every fuzz target for FUZZ_TIME seconds (default 60) under ASan and UBSan, with clang-19.
fuzz:
	scripts/fuzz.sh
