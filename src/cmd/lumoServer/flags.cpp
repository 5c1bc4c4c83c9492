#include "cmd/lumoServer/flags.hpp"
