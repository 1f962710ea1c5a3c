#include "pexil/api/api.h"
