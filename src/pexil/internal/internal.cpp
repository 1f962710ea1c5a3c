#include "pexil/internal/internal.h"
