// The MASQUE connection, the maintenance loop and the packet path.
#pragma once
