// Fixture: the raster reaching up into the effects, which the check refuses.
#pragma once
#include "effects/effects.h"
