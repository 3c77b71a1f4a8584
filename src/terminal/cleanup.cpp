#include "terminal/cleanup.h"
