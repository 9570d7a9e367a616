# Thin wrapper over ./dev for those who type make: make TARGET runs ./dev TARGET.
targets := demo test build asan tsan tidy bench fuzz package reproducible setup clean
.PHONY: $(targets)
$(targets):
	./dev $@
