// Fixture: a layer above the raster.
#pragma once
