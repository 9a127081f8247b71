// SPDX-License-Identifier: MIT
// The seccomp filter's rules, built for every architecture that libseccomp knows, with each
// action that the helper may give the calls it does not name: libseccomp must take every rule,
// or the helper on that architecture cannot enter its sandbox and never fetches.

#include "sandbox_calls.h"

#include <gtest/gtest.h>
#include <seccomp.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Architecture {
    const char* Name;
    std::uint32_t Token;
};

const Architecture architectures[] = {
    {"x86", SCMP_ARCH_X86},
    {"x86_64", SCMP_ARCH_X86_64},
    {"x32", SCMP_ARCH_X32},
    {"arm", SCMP_ARCH_ARM},
    {"aarch64", SCMP_ARCH_AARCH64},
    {"mips", SCMP_ARCH_MIPS},
    {"mipsel", SCMP_ARCH_MIPSEL},
    {"mips64", SCMP_ARCH_MIPS64},
    {"mipsel64", SCMP_ARCH_MIPSEL64},
    {"mips64n32", SCMP_ARCH_MIPS64N32},
    {"mipsel64n32", SCMP_ARCH_MIPSEL64N32},
    {"ppc", SCMP_ARCH_PPC},
    {"ppc64", SCMP_ARCH_PPC64},
    {"ppc64le", SCMP_ARCH_PPC64LE},
    {"s390", SCMP_ARCH_S390},
    {"s390x", SCMP_ARCH_S390X},
    {"parisc", SCMP_ARCH_PARISC},
    {"parisc64", SCMP_ARCH_PARISC64},
    {"riscv64", SCMP_ARCH_RISCV64},
#ifdef SCMP_ARCH_LOONGARCH64
    {"loongarch64", SCMP_ARCH_LOONGARCH64},
#endif
#ifdef SCMP_ARCH_M68K
    {"m68k", SCMP_ARCH_M68K},
#endif
#ifdef SCMP_ARCH_SH
    {"sh", SCMP_ARCH_SH},
    {"sheb", SCMP_ARCH_SHEB},
#endif
};

// The trap, and ENOSYS where the trap is not built.
struct Unlisted {
    const char* Name;
    std::uint32_t Action;
};

const Unlisted unlistedActions[] = {{"Trapped", SCMP_ACT_TRAP}, {"FailedWithENOSYS", SCMP_ACT_ERRNO(ENOSYS)}};

using Filter = std::unique_ptr<void, decltype(&seccomp_release)>;

class FetchRules : public testing::TestWithParam<std::tuple<Unlisted, Architecture>> { };

TEST_P(FetchRules, AreEveryOneTakenAndMakeAFilter)
{
    const auto& [unlisted, architecture] = GetParam();
    const Filter filter(seccomp_init(unlisted.Action), seccomp_release);
    ASSERT_TRUE(filter);
    // That architecture alone, as the filter of a helper built for it.
    if (architecture.Token != seccomp_arch_native()) {
        ASSERT_EQ(seccomp_arch_remove(filter.get(), SCMP_ARCH_NATIVE), 0);
        ASSERT_EQ(seccomp_arch_add(filter.get(), architecture.Token), 0);
    }
    EXPECT_EQ(addFetchRules(filter.get(), unlisted.Action, architecture.Token), "");
    // And libseccomp can make the program of it.
    const int program = memfd_create("rp-filter", MFD_CLOEXEC);
    ASSERT_GE(program, 0) << std::strerror(errno);
    EXPECT_EQ(seccomp_export_bpf(filter.get(), program), 0);
    EXPECT_GT(lseek(program, 0, SEEK_END), 0);
    close(program);
}

INSTANTIATE_TEST_SUITE_P(Everywhere, FetchRules,
                         testing::Combine(testing::ValuesIn(unlistedActions), testing::ValuesIn(architectures)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).Name) + "_" + std::get<1>(info.param).Name;
                         });

}  // namespace
