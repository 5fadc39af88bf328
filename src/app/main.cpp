#include "app/app.hpp"
#include "host/gtk/gtk_host.hpp"

int main(int argc, char** argv) { return cav::host::gtk::run(argc, argv, cav::app::shell(), cav::app::hooks()); }
