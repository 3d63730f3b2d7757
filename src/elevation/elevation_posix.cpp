// No consent step here: the program's commands run directly, with the rights it was started with.
#include "elevation/elevation.hpp"

namespace ardentis {

std::optional<Elevation> platform_elevation() {
    return std::nullopt;
}

std::expected<void, std::string> prepare_answer_place() {
    return std::unexpected(std::string("此平台不以管理员进程转交结果"));
}

std::expected<void, std::string> leave_answer(const std::string& /*id*/,
                                              const std::string& /*document*/) {
    return std::unexpected(std::string("此平台不以管理员进程转交结果"));
}

}  // namespace ardentis
