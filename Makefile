# Thin wrapper over ./dev for those who type make.
.PHONY: demo test build asan bench fuzz setup clean
demo test build asan bench fuzz setup clean:
	./dev $@
