/* Record forwarding: every reading reaches the gateway as a batch of one. */
#include <cjson/cJSON.h>
#include <stdlib.h>

#include "VelkarineDriver/common/export.h"
#include "VelkarineDriver/src/driver.h"

/* recodCallBack reads both pointers with acquire loads, and a null pointer turns that form of
   forwarding off. */
DRV_EXPORT readCallbackFnc readCallBackV2;
DRV_EXPORT readCallbackV1Fnc readCallBackV1;

DRV_EXPORT void recodCallBack(RecordFiled rec) {
  readCallbackV1Fnc v1 = __atomic_load_n(&readCallBackV1, __ATOMIC_ACQUIRE);
  readCallbackFnc v2 = __atomic_load_n(&readCallBackV2, __ATOMIC_ACQUIRE);
  /* The V1 form receives the record as unformatted JSON of a one-element array. Status 0xC0 is
     written as Good, any other value as Error, and a null val as an empty string. */
  if (v1) {
    cJSON* arr = cJSON_CreateArray();
    cJSON* obj = cJSON_CreateObject();
    if (arr && obj) {
      cJSON_AddItemToArray(arr, obj);
      cJSON_AddNumberToObject(obj, "timestamp", rec.timestamp);
      cJSON_AddStringToObject(obj, "id", rec.id);
      cJSON_AddStringToObject(obj, "val", rec.val ? rec.val : "");
      cJSON_AddStringToObject(obj, "status", rec.status == 0xC0 ? "Good" : "Error");
      char* text = cJSON_PrintUnformatted(arr);
      if (text) {
        v1(text);
        cJSON_free(text);
      }
      cJSON_Delete(arr);
    } else {
      /* When either creation failed, both are deleted; cJSON_Delete of a null item does nothing. */
      cJSON_Delete(arr);
      cJSON_Delete(obj);
    }
  }
  /* V2 gets the record by address as a batch of one. That address is this function's by-value
     copy, so it is valid only during the call. */
  if (v2) v2(1, &rec);
}
