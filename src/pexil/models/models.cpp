#include "pexil/models/models.h"
