# SPDX-License-Identifier: MIT
# The routine from Make: a library's Makefile sets SYSCALL_RET (this source
# tree) and includes this file, which gives it
#   $(SYSCALL_RET_OBJECT)   the routine's object, a target: syscall/syscall_ret.cpp
#                           compiled with $(CXX) $(CXXFLAGS), the library's,
#                           then the routine's own flags (make/routine_flags.sh)
#   $(SYSCALL_RET_INCLUDE)  an include directory of the routine's header alone,
#                           syscall/syscall.h and the one it includes, made by
#                           the target $(SYSCALL_RET_HEADERS)
# both under $(SYSCALL_RET_BUILD), a directory of the library's build, and
# $(SYSCALL_RET_VERIFY_OPTIONS) for its check.
SYSCALL_RET_BUILD ?= syscall_ret
SYSCALL_RET_OBJECT := $(SYSCALL_RET_BUILD)/syscall_ret.o
SYSCALL_RET_INCLUDE := $(SYSCALL_RET_BUILD)/include
SYSCALL_RET_HEADERS := $(SYSCALL_RET_INCLUDE)/syscall/syscall.h $(SYSCALL_RET_INCLUDE)/base/declarations.h

$(SYSCALL_RET_OBJECT): $(SYSCALL_RET)/syscall/syscall_ret.cpp $(SYSCALL_RET)/syscall/syscall.h \
		$(SYSCALL_RET)/base/declarations.h $(SYSCALL_RET)/base/compiler.h \
		$(SYSCALL_RET)/platform/errno/errno_location.h $(SYSCALL_RET)/make/routine_flags.sh
	@mkdir -p $(@D)
	$(CXX) $(CXXFLAGS) $$(sh $(SYSCALL_RET)/make/routine_flags.sh '$(CXX)' '$(CXXFLAGS)') \
		-I $(SYSCALL_RET) -c $< -o $@

$(SYSCALL_RET_INCLUDE)/%.h: $(SYSCALL_RET)/%.h
	@mkdir -p $(@D)
	cp $< $@

# The options syscall-ret-verify takes for what the library's flags chose:
# --no-unwind-tables, --marks.
SYSCALL_RET_VERIFY_OPTIONS = $(shell sh $(SYSCALL_RET)/make/routine_flags.sh --verify '$(CXX)' '$(CXXFLAGS)')
