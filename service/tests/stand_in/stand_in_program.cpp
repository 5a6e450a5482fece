// Stands in for the control panel: runs until it is ended (at most a minute).
#include <unistd.h>

int main() {
    for (int i = 0; i < 600; ++i) ::usleep(100000);
    return 0;
}
