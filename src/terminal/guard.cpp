#include "terminal/guard.h"
