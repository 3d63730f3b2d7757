// What a POSIX system shows of itself: the kernel, the user and whether it is the superuser.
// The runtime, the installation record, the byte-code folder and the event source are Windows
// matters; their checks do not appear here.
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "doctor/doctor.hpp"
#include "runner/process.hpp"

namespace ardentis::doctor {

PlatformReadings read_platform(const std::optional<std::filesystem::path>& /*program_directory*/) {
    PlatformReadings readings;
    readings.os.family = Family::posix;
    struct utsname system {};
    if (::uname(&system) == 0) {
        readings.os.name = std::string(system.sysname) + " " + system.release;
        const std::string_view machine = system.machine;
        readings.os.name += " (" + std::string(machine) + ")";
        readings.os.bits = machine.find("64") != std::string_view::npos ? 64 : 32;
    } else {
        readings.os.failure = process::describe_os_error(errno);
    }

    readings.privilege.elevated = process::current_privilege() == process::Privilege::elevated;
    const uid_t user = ::geteuid();
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        readings.privilege.user = found->pw_name;
    } else {
        readings.privilege.user = "uid " + std::to_string(user);
    }
    return readings;
}

}  // namespace ardentis::doctor
