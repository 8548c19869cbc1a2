// The shop tables as an older version of the program made them: before the change columns, the customers'
// search keys and the links to customers, with the sale and product links under their older names.
#include "shop_context.hpp"

namespace qor::big_shop::detail {

std::string_view older_layout()
{
    return R"sql(
CREATE TABLE users (id INTEGER NOT NULL PRIMARY KEY, username VARCHAR, hashed_password VARCHAR, role VARCHAR,
    store_name VARCHAR, store_address VARCHAR, store_phone VARCHAR, is_active BOOLEAN);
CREATE UNIQUE INDEX index_users_username ON users (username);
CREATE TABLE productos (id VARCHAR NOT NULL PRIMARY KEY, user_id INTEGER REFERENCES users (id), nombre VARCHAR,
    codigoBarras VARCHAR UNIQUE, category VARCHAR, precioCompra FLOAT, precioVenta FLOAT, cantidad INTEGER,
    min_stock INTEGER, descuento FLOAT, description TEXT, imagenPrincipalURL VARCHAR, localImagePath VARCHAR);
CREATE TABLE telefonos (id VARCHAR NOT NULL PRIMARY KEY, user_id INTEGER REFERENCES users (id), marca VARCHAR,
    modelo VARCHAR, color VARCHAR, capacidad VARCHAR, condicion VARCHAR, clase VARCHAR, imei1 VARCHAR, imei2 VARCHAR,
    precioCompra FLOAT, precioVenta FLOAT, descuento FLOAT, cantidad INTEGER, description TEXT,
    imagenPrincipalURL VARCHAR, localImagePath VARCHAR);
CREATE TABLE equipos (id VARCHAR NOT NULL PRIMARY KEY, user_id INTEGER REFERENCES users (id), nombreCliente VARCHAR,
    telefonoCliente VARCHAR, marca VARCHAR, modelo VARCHAR, serial VARCHAR, password VARCHAR, condicion VARCHAR,
    falla VARCHAR, notasTecnicas VARCHAR, piezasInstaladas VARCHAR, estado VARCHAR, precio FLOAT, abono FLOAT,
    recibimiento DATETIME, fechaEntrega DATETIME, diasGarantia INTEGER, imagenPrincipalURL VARCHAR,
    localImagePath VARCHAR);
CREATE TABLE ventas (id VARCHAR NOT NULL PRIMARY KEY, fecha DATETIME, totalVenta FLOAT, totalCosto FLOAT,
    discount FLOAT, metodoPago VARCHAR, nombreCliente VARCHAR, clienteId VARCHAR);
CREATE TABLE venta_items (id VARCHAR NOT NULL PRIMARY KEY, venta_id VARCHAR NOT NULL REFERENCES ventas (id),
    producto_id VARCHAR, tipo_producto VARCHAR, nombreProducto VARCHAR, cantidad INTEGER, precioUnitarioVenta FLOAT,
    precioUnitarioCompra FLOAT, subtotal FLOAT);
CREATE TABLE clientes (id VARCHAR NOT NULL PRIMARY KEY, nombre VARCHAR, telefono VARCHAR, direccion VARCHAR,
    nota VARCHAR);
CREATE TABLE revendedores (id VARCHAR NOT NULL PRIMARY KEY, nombre VARCHAR, telefono VARCHAR, direccion VARCHAR,
    saldo_actual FLOAT, limite_credito FLOAT, dia_corte INTEGER, es_vip BOOLEAN, estado VARCHAR,
    fecha_ultimo_pago DATETIME, notas VARCHAR);
CREATE TABLE facturas (id VARCHAR NOT NULL PRIMARY KEY, user_id INTEGER REFERENCES users (id), equipoID VARCHAR,
    numeroFactura VARCHAR, fechaEmision DATETIME, detalles TEXT, precioTotal VARCHAR, nombreCliente VARCHAR,
    marcaModelo VARCHAR);
)sql";
}

} // namespace qor::big_shop::detail
