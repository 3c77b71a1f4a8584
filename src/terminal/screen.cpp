#include "terminal/screen.h"
