/* Symbol visibility of the driver library: everything is hidden unless marked
 * DRV_EXPORT, so the library exports exactly its entry points. */
#ifndef VELKARINE_EXPORT_H
#define VELKARINE_EXPORT_H

#define DRV_EXPORT __attribute__((visibility("default")))

#endif
