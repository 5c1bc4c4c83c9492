#include "log/log.hpp"
#include "srv/srvMgr.hpp"

int main(int argc, char** argv) {
  std::string relRoot = argc > 1 ? argv[1] : "";
  (void)lumo::log::File("lumoServer.log");
  lumo::log::Levels(3, 3);
  lumo::srv::SrvMgr(relRoot);
  return 0;
}
