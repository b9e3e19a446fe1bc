// Placeholder until the platform implementations land.
#include "commands/keys.h"

void sendKeystroke(std::string_view, std::span<const std::string_view>) {}
